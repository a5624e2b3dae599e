// Reading and writing a long session (~5 MB: messages of text, tool_use and tool_result blocks)
// with the record codec, against nlohmann::json parsing then extracting the same structs, and
// dumping the equivalent nlohmann value. Prints MB/s for each and the two ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/codec.hpp"

namespace {

namespace oj = ovrin::json;

struct Text {
  std::string text;
  // The codec maps the struct's fields to JSON keys through this record description.
  static constexpr auto json_record() {
    return oj::record<Text>("Text", oj::field("text", &Text::text));
  }
};
struct ToolUse {
  std::string id, name;
  oj::Value input;
  static constexpr auto json_record() {
    return oj::record<ToolUse>("ToolUse", oj::field("id", &ToolUse::id),
                               oj::field("name", &ToolUse::name),
                               oj::field("input", &ToolUse::input));
  }
};
struct ToolResult {
  std::string tool_use_id, content;
  std::optional<bool> is_error;
  static constexpr auto json_record() {
    return oj::record<ToolResult>("ToolResult", oj::field("tool_use_id", &ToolResult::tool_use_id),
                                  oj::field("content", &ToolResult::content),
                                  oj::field("is_error", &ToolResult::is_error));
  }
};
// Internally tagged: the "type" key inside the block object picks the alternative, e.g.
// {"type":"text","text":"hi"} reads as Text.
struct Block : std::variant<Text, ToolUse, ToolResult> {
  using variant::variant;
  static constexpr auto json_enum() {
    return oj::internally_tagged<Block>("ContentBlock", "type", oj::alt<Text>("text"),
                                        oj::alt<ToolUse>("tool_use"),
                                        oj::alt<ToolResult>("tool_result"));
  }
};
struct Message {
  std::string role;
  std::vector<Block> content;
  static constexpr auto json_record() {
    return oj::record<Message>("Message", oj::field("role", &Message::role),
                               oj::field("content", &Message::content));
  }
};
struct Session {
  std::string id;
  std::vector<Message> messages;
  static constexpr auto json_record() {
    return oj::record<Session>("Session", oj::field("id", &Session::id),
                               oj::field("messages", &Session::messages));
  }
};

// The same structs as a nlohmann user extracts them; free JSON stays a nlohmann value.
struct NToolUse {
  std::string id, name;
  nlohmann::json input;
};
using NBlock = std::variant<Text, NToolUse, ToolResult>;
struct NMessage {
  std::string role;
  std::vector<NBlock> content;
};
struct NSession {
  std::string id;
  std::vector<NMessage> messages;
};

// Mirrors the codec's read by hand. at() requires each key, and any type other than text or
// tool_use is read as a tool_result.
NSession extract(const nlohmann::json& j) {
  NSession s;
  s.id = j.at("id").get<std::string>();
  for (const auto& m : j.at("messages")) {
    NMessage& msg = s.messages.emplace_back();
    msg.role = m.at("role").get<std::string>();
    for (const auto& b : m.at("content")) {
      const std::string& type = b.at("type").get_ref<const std::string&>();
      if (type == "text") {
        msg.content.emplace_back(Text{b.at("text").get<std::string>()});
      } else if (type == "tool_use") {
        // `input` stays a nlohmann value, the same as the codec keeping it as oj::Value.
        msg.content.emplace_back(NToolUse{b.at("id").get<std::string>(),
                                          b.at("name").get<std::string>(), b.at("input")});
      } else {
        // at() requires the key to exist. A null value maps to nullopt, and anything else is read
        // as a bool.
        const auto& e = b.at("is_error");
        msg.content.emplace_back(
            ToolResult{b.at("tool_use_id").get<std::string>(), b.at("content").get<std::string>(),
                       e.is_null() ? std::nullopt : std::optional(e.get<bool>())});
      }
    }
  }
  return s;
}

// Deterministic text of varied length, with some characters that need escapes.
struct Gen {
  // Xorshift steps from a fixed nonzero seed, so every run builds the same document. A zero state
  // would stay zero.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // The target length is drawn from [min, max], e.g. words(40, 400) aims at 40 + next() % 361
  // bytes. Words are appended until the target is reached, so the result can overshoot by one
  // word. Requires max >= min.
  std::string words(size_t min, size_t max) {
    // Quotes, a tab, a newline and a non-ASCII word make both writers produce escapes.
    static const char* kWords[] = {"the",  "file", "function",   "returns", "value",     "error",
                                   "line", "café", "\"quoted\"", "path/to", "tab\there", "done.\n"};
    size_t target = min + next() % (max - min + 1);
    std::string s;
    while (s.size() < target) {
      if (!s.empty()) s += ' ';
      s += kWords[next() % (sizeof kWords / sizeof kWords[0])];
    }
    return s;
  }
};

// Adds triples of messages until the summed size reaches the target. Each triple is a user text,
// an assistant text plus tool_use, and a tool_result answering that tool_use's id. The sum leaves
// out the commas and the envelope, so the full text comes out slightly larger.
Session make_session(size_t target_bytes) {
  Gen g;
  Session s;
  s.id = "session-0001";
  size_t approx = 0, n = 0;
  while (approx < target_bytes) {
    Message user{"user", {Text{g.words(40, 400)}}};
    Message assistant{"assistant", {Text{g.words(20, 300)}}};
    // n is incremented here, so the first id is toolu_0 while its path uses module_1.
    std::string id = "toolu_" + std::to_string(n++);
    oj::Value input = oj::Value::object({{"path", "src/module_" + std::to_string(n) + ".cpp"},
                                         {"content", g.words(100, 1500)},
                                         {"line", n * 7},
                                         {"replace_all", n % 2 == 0},
                                         {"tags", oj::Value::array({"a", "b", 1.5})}});
    // The name is edit_file unless n is a multiple of 3. is_error is true for every fifth triple.
    assistant.content.emplace_back(ToolUse{id, n % 3 ? "edit_file" : "read_file", input});
    Message result{"user", {ToolResult{id, g.words(200, 3000), n % 5 == 0}}};
    for (const Message* m : {&user, &assistant, &result}) {
      approx += oj::to_string(*m).size();
    }
    s.messages.push_back(std::move(user));
    s.messages.push_back(std::move(assistant));
    s.messages.push_back(std::move(result));
  }
  return s;
}

const Session& session() {
  // Function-local statics are built once on first use. main touches them first, so generating the
  // document, its text and the parsed nlohmann value stays outside every timed loop.
  static const Session s = make_session(5'000'000);
  return s;
}
const std::string& text() {
  static const std::string t = oj::to_string(session());
  return t;
}
const nlohmann::json& njson() {
  // Parsed from the codec's text, so both sides work from the same document.
  static const nlohmann::json j = nlohmann::json::parse(text());
  return j;
}

void BM_ReadOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto s = oj::from_str<Session>(text());
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  // Bytes counted as iterations × document size, which Google Benchmark turns into the
  // bytes_per_second counter used by Summary.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
void BM_ReadNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    NSession s = extract(nlohmann::json::parse(text()));
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
void BM_WriteOurs(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = oj::to_string(session());
    benchmark::DoNotOptimize(out);
  }
  // Both write benchmarks count the size of text(), so their rates share one denominator. main
  // checks beforehand that the outputs agree.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
void BM_WriteNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    // Only dump() is timed; the nlohmann value is parsed once outside the loop.
    std::string out = njson().dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond);

// Keeps the throughput of each benchmark for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  // Stores each run's bytes_per_second in decimal MB/s, keyed by benchmark name, and then prints
  // as the console reporter does.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 for a benchmark that did not run, e.g. one excluded by a filter. main then prints a ratio of
  // 0 instead of dividing by it.
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Consumes the benchmark flags from argc and argv before the remaining setup runs.
  benchmark::Initialize(&argc, argv);
  // Same output either way: checks that both sides read the document before timing it.
  if (oj::to_string(*oj::from_str<Session>(text())) != text() ||
      njson().dump() != oj::to_string(oj::to_value(session()))) {
    // Exits with status 1 before any timing, so rates are never reported for documents the two
    // sides read differently.
    std::fprintf(stderr, "json_bench: the two sides disagree on the document\n");
    return 1;
  }
  std::printf("document: %.2f MB, %zu messages\n", text().size() / 1e6, session().messages.size());
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  // The names must match the BENCHMARK registrations above.
  double ro = summary.rate("BM_ReadOurs"), rn = summary.rate("BM_ReadNlohmann");
  double wo = summary.rate("BM_WriteOurs"), wn = summary.rate("BM_WriteNlohmann");
  // A ratio above 1 means ours is faster.
  std::printf("read:  ours %.0f MB/s, nlohmann parse+extract %.0f MB/s, ratio %.2fx (bar 1.5x)\n",
              ro, rn, rn > 0 ? ro / rn : 0);
  std::printf("write: ours %.0f MB/s, nlohmann dump %.0f MB/s, ratio %.2fx (bar 2x)\n", wo, wn,
              wn > 0 ? wo / wn : 0);
  benchmark::Shutdown();
  return 0;
}

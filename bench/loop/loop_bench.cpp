// The turn loop's own cost per turn against the work no loop can avoid: a run of N turns (200
// by default) against the scripted model, each turn one call of a tool that does nothing, so
// the history grows by two messages a turn (to about 400). The reference for each turn is
// writing that turn's request body once with the Anthropic client's body writer, for the
// same messages, system prompt and tools, from messages that keep no texts of earlier requests
// (the whole conversation serialised, as a client without kept texts would each turn). The loop's time excludes what the model double
// itself spends. Each line shows medians over the rounds. Usage: loop_bench [turns] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/agent/loop_test_support.hpp"
#include "core/llm/anthropic.hpp"
#include "platform/runtime/spawn.hpp"

namespace {

using namespace ovrin;
using namespace ovrin::code;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class NoopTool final : public Tool {
 public:
  std::string name() const override { return "noop"; }
  std::string description() const override { return "Does nothing."; }
  json::Value parameters() const override {
    return tool_schema({{"path", schema_property("string", "Optional. Ignored.")}}, {},
                       {json::Value::object()});
  }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value&,
                                                     const ToolContext&) const override {
    co_return ToolOutput::ok("ok");
  }
};

// The scripted model, with the time spent inside it added up (one run at a time).
class TimedLlm final : public LlmClient {
 public:
  explicit TimedLlm(std::shared_ptr<testing::ScriptedLlm> inner) : inner_(std::move(inner)) {}

  rt::Task<Result<LlmResponse, GeneralError>> complete(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools,
      std::optional<ToolChoice> tool_choice = std::nullopt) const override {
    const Clock::time_point t0 = Clock::now();
    Result<LlmResponse, GeneralError> r =
        co_await inner_->complete(messages, std::move(system), tools, tool_choice);
    spent_ms_ += ms_since(t0);
    co_return r;
  }
  rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> complete_streaming(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice = std::nullopt,
      std::optional<rt::CancellationToken> cancel = std::nullopt) const override {
    const Clock::time_point t0 = Clock::now();
    Result<rt::mpsc::Receiver<StreamEvent>, GeneralError> r = co_await inner_->complete_streaming(
        messages, std::move(system), tools, tool_choice, std::move(cancel));
    spent_ms_ += ms_since(t0);
    co_return r;
  }
  double take_spent_ms() const {
    double s = spent_ms_;
    spent_ms_ = 0;
    return s;
  }

 private:
  std::shared_ptr<testing::ScriptedLlm> inner_;
  mutable double spent_ms_ = 0;
};

struct Sample {
  double run_ms = 0;        // the whole run
  double loop_ms = 0;       // the run, less the model double's time
  double reference_ms = 0;  // every turn's request body, written once
  size_t messages = 0;
};

Sample run_once(int turns, bool streaming) {
  testing::Workspace workspace;
  std::shared_ptr<ToolExecutor> executor = ToolExecutor::create(workspace.str());
  executor->register_dynamic_tool(std::make_shared<NoopTool>());
  AgentConfig config;
  config.max_tool_rounds = static_cast<uint64_t>(turns) + 1;
  config.permission_checker = testing::allow_all();
  config.tools = executor->registry()->definitions();

  auto scripted = std::make_shared<testing::ScriptedLlm>();
  scripted->record_requests(false);
  for (int t = 0; t < turns; ++t) {
    scripted->push(testing::reply(testing::tool_reply(
        {testing::use("call-" + std::to_string(t), "noop",
                      json::Value::object({{"path", "src/file_" + std::to_string(t) + ".cc"}}))},
        1000 + 20 * static_cast<uint64_t>(t))));
  }
  scripted->push(testing::reply(testing::text_reply("All files visited.")));
  auto llm = std::make_shared<TimedLlm>(scripted);
  const AgentLoop agent(config, ToolContext::create(workspace.str()), llm, executor);

  auto [tx, rx] = rt::mpsc::channel<AgentEvent>(16 * static_cast<size_t>(turns) + 64);
  std::optional<AgentEventSender> events;
  if (streaming) events.emplace(std::move(tx));
  {
    [[maybe_unused]] auto drop = std::move(tx);
  }
  const Clock::time_point t0 = Clock::now();
  auto joined = rt::block_on(agent.execute({}, "visit every file", "bench-session",
                                           std::move(events), std::nullopt));
  const double run_ms = ms_since(t0);
  if (!joined || !*joined) {
    std::fprintf(stderr, "the run failed: %s\n",
                 joined ? joined->error().long_form().c_str() : joined.error().message().c_str());
    std::exit(1);
  }
  const AgentResult& result = **joined;
  if (result.tool_calls_count != static_cast<uint64_t>(turns)) {
    std::fprintf(stderr, "expected %d tool calls, got %llu\n", turns,
                 static_cast<unsigned long long>(result.tool_calls_count));
    std::exit(1);
  }
  int answered = 0;
  for (const Message& m : result.messages) {
    for (const ContentBlock& block : m.content) {
      const auto* r = std::get_if<ToolResultBlock>(&block);
      answered += r != nullptr && !r->is_error.value_or(false);
    }
  }
  if (answered != turns) {
    std::fprintf(stderr, "expected %d successful tool results, got %d\n", turns, answered);
    std::exit(1);
  }
  testing::drain(rx);

  // Turn k (from 0) was asked with the user message and the k tool rounds before it.
  const AnthropicClient writer = AnthropicClient::create("key", "model");
  const std::optional<std::string> system = agent.base_system_prompt();
  std::vector<Message> all = result.messages;
  size_t bytes = 0;
  double reference_ms = 0;
  for (int k = 0; k <= turns; ++k) {
    const std::span<Message> seen = std::span(all).first(1 + 2 * static_cast<size_t>(k));
    for (Message& m : seen) m.wire_texts.clear();
    const Clock::time_point r0 = Clock::now();
    bytes += writer.write_request_body(seen, system, config.tools, std::nullopt, false).size();
    reference_ms += ms_since(r0);
  }
  Sample s;
  s.reference_ms = reference_ms;
  s.run_ms = run_ms;
  s.loop_ms = run_ms - llm->take_spent_ms();
  s.messages = result.messages.size();
  if (bytes == 0) std::exit(1);
  return s;
}

void report(const char* name, int turns, const std::vector<Sample>& samples) {
  std::vector<double> run, loop, reference, ratio;
  for (const Sample& s : samples) {
    run.push_back(s.run_ms);
    loop.push_back(s.loop_ms);
    reference.push_back(s.reference_ms);
    ratio.push_back(s.loop_ms / s.reference_ms);
  }
  const double run_per_turn = median(run) * 1000.0 / (turns + 1);
  const double per_turn = median(loop) * 1000.0 / (turns + 1);
  const double ref_per_turn = median(reference) * 1000.0 / (turns + 1);
  const double r = median(ratio);
  std::printf(
      "%-10s loop %8.1f us/turn (with the model double %8.1f) | request body %8.1f us/turn | "
      "x%.2f (bar x3.00: %s)\n",
      name, per_turn, run_per_turn, ref_per_turn, r, r <= 3.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<Sample> plain, streamed;
  size_t messages = 0;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    Sample p = run_once(turns, false);
    Sample s = run_once(turns, true);
    messages = p.messages;
    if (round < 0) continue;
    plain.push_back(p);
    streamed.push_back(s);
  }
  std::printf("%d tool turns + 1 answer, %zu messages at the end, medians of %d rounds\n", turns,
              messages, rounds);
  report("plain", turns, plain);
  report("streaming", turns, streamed);
  return 0;
}

#include "platform/http/sse.hpp"

#include <gtest/gtest.h>

namespace ovrin::http {
namespace {

struct Outcome {
  std::vector<SseEvent> events;
  bool partial = false;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "partial=" << o.partial << " events:";
  for (const SseEvent& e : o.events) {
    os << " {type=" << e.type << " data=[" << e.data << "] id=" << e.id
       << " retry=" << (e.retry ? std::to_string(*e.retry) : "-") << " lines=" << e.lines.size()
       << "}";
  }
  return os;
}

Outcome read_pieces(const std::vector<std::string_view>& pieces) {
  SseReader reader;
  Outcome out;
  for (std::string_view p : pieces) {
    auto r = reader.feed(p, out.events);
    EXPECT_TRUE(r) << r.error().message();
  }
  out.partial = reader.finish();
  return out;
}

SseEvent ev(std::string data, std::string type = "message", std::string id = "",
            std::optional<std::uint64_t> retry = std::nullopt) {
  return SseEvent{std::move(type), std::move(data), std::move(id), retry, {}};
}

struct Case {
  std::string name;
  std::string bytes;
  Outcome want;
};

std::vector<Case> cases() {
  return {
      {"basic", "data: hello\n\n", {{ev("hello")}}},
      {"multi-line data", "data: a\ndata: b\n\n", {{ev("a\nb")}}},
      {"crlf", "event: delta\r\ndata: x\r\n\r\n", {{ev("x", "delta")}}},
      {"cr only", "data: a\rdata: b\r\r", {{ev("a\nb")}}},
      {"mixed endings", "data: 1\r\n\ndata: 2\r\r\ndata: 3\n\r\n",
       {{ev("1"), ev("2"), ev("3")}}},
      {"comments and unknown fields", ": keep-alive\n\nfoo: bar\ndata: x\n:tail\n\n",
       {{ev("x")}}},
      {"field name alone", "data\n\n", {{ev("")}}},
      {"value spacing", "data:x\ndata:  y\n\n", {{ev("x\n y")}}},
      {"json payload with colons", "data: {\"a\":\"b: c\"}\n\n", {{ev("{\"a\":\"b: c\"}")}}},
      {"multi-byte characters", "data: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n\n",
       {{ev("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")}}},
      {"invalid utf-8", "data: a\xFF" "b\n\n", {{ev("a\xEF\xBF\xBD" "b")}}},
      {"id carries over, retry does not",
       "id: 7\nretry: 1500\ndata: x\n\ndata: y\n\nid\ndata: z\n\n",
       {{ev("x", "message", "7", 1500), ev("y", "message", "7"), ev("z")}}},
      {"bad id and retry ignored",
       std::string("id: 1\n\nid: a\0b\nretry: 12a\nretry: -1\ndata: x\n\n", 45),
       {{ev("x", "message", "1")}}},
      {"byte-order mark", "\xEF\xBB\xBF" "data: x\n\n", {{ev("x")}}},
      {"type without data resets", "event: a\n\nevent: b\ndata: 1\n\ndata: 2\n\n",
       {{ev("1", "b"), ev("2")}}},
      {"cut after a data line", "data: x\n\ndata: partial\n", {{ev("x")}, true}},
      {"cut inside a line", "data: x\n\ndata: y", {{ev("x")}, true}},
      {"ends cleanly", "data: x\n\n: bye\n", {{ev("x")}, false}},
      {"empty", "", {}},
  };
}

TEST(SseReader, WholeInput) {
  for (const Case& c : cases()) EXPECT_EQ(read_pieces({c.bytes}), c.want) << c.name;
}

// Every split into two and three pieces, which puts a boundary inside every character, every
// CR LF pair and every blank line.
TEST(SseReader, EverySplit) {
  for (const Case& c : cases()) {
    const std::string_view b = c.bytes;
    for (std::size_t i = 0; i <= b.size(); ++i) {
      ASSERT_EQ(read_pieces({b.substr(0, i), b.substr(i)}), c.want) << c.name << " split " << i;
      for (std::size_t j = i; j <= b.size(); ++j) {
        ASSERT_EQ(read_pieces({b.substr(0, i), b.substr(i, j - i), b.substr(j)}), c.want)
            << c.name << " split " << i << "," << j;
      }
    }
  }
}

TEST(SseReader, ByteByByte) {
  for (const Case& c : cases()) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      bytes.push_back(std::string_view(c.bytes).substr(i, 1));
    }
    EXPECT_EQ(read_pieces(bytes), c.want) << c.name;
  }
}

TEST(SseReader, KeepsStreamStateAndStartsOverAfterFinish) {
  SseReader reader;
  std::vector<SseEvent> events;
  ASSERT_TRUE(reader.feed("retry: 3000\nid: abc\n\ndata: x\n", events));
  EXPECT_EQ(reader.retry(), 3000u);
  EXPECT_EQ(reader.last_event_id(), "abc");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(reader.finish());
  // A new stream: the dropped partial event does not leak into it, and a mark may lead again.
  ASSERT_TRUE(reader.feed("\xEF\xBB\xBF" "data: y\n\n", events));
  EXPECT_EQ(events, std::vector<SseEvent>{ev("y", "message", "abc")});
}

TEST(SseReader, RefusesOversizedEvents) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"one long line", {"data: " + std::string(40, 'x')}},
      {"a long line in pieces", {"data: xxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxx"}},
      {"many short lines", {"data: xxxxxxxx\ndata: xxxxxxxx\ndata: xxxxxxxx\ndata: xxxxxxxx\n"}},
  };
  for (const Case& c : cases) {
    SseReader reader(32);
    std::vector<SseEvent> events;
    Result<void, Error> r;
    for (const std::string& p : c.pieces) {
      r = reader.feed(p, events);
      if (!r) break;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "invalid response: event stream event larger than 32 bytes");
    EXPECT_FALSE(reader.feed("\n\n", events));  // stays failed
    EXPECT_TRUE(events.empty());
  }
  SseReader reader(32);
  std::vector<SseEvent> events;
  ASSERT_TRUE(reader.feed("data: " + std::string(20, 'x') + "\n\n", events));
  EXPECT_EQ(events.size(), 1u);
}

// LF-pair framing: only LF LF ends an event, and the event's lines come out unread.
struct LfCase {
  std::string name;
  std::string bytes;
  std::vector<std::vector<std::string>> events;
  std::string rest;
};

std::vector<LfCase> lf_cases() {
  return {
      {"two events", "data: a\n\ndata: b\n\n", {{"data: a"}, {"data: b"}}, ""},
      {"lines of an event", "event: x\ndata: 1\ndata: 2\n\n", {{"event: x", "data: 1", "data: 2"}},
       ""},
      {"cr before lf removed, the last line keeps its own", "a\r\nb\r\n\n", {{"a", "b\r"}}, ""},
      {"cr lf cr lf separates nothing", "a\r\n\r\nb\r\n\r\n", {}, "a\r\n\r\nb\r\n\r\n"},
      {"a third lf starts the next event", "x\n\n\ny\n\n", {{"x"}, {"", "y"}}, ""},
      {"an empty event", "x\n\n\n\ny\n\n", {{"x"}, {}, {"y"}}, ""},
      {"comments, fields and marks are only lines", "\xEF\xBB\xBF: c\nretry: 5\n\n",
       {{"\xEF\xBB\xBF: c", "retry: 5"}}, ""},
      {"characters and invalid bytes", "caf\xC3\xA9 \xF0\x9F\x98\x80\n\na\xFF\xE2\x82\n\n",
       {{"caf\xC3\xA9 \xF0\x9F\x98\x80"}, {"a\xEF\xBF\xBD\xEF\xBF\xBD"}}, ""},
      {"text after the last event", "data: x\n\n{\"bare\": \xC3\xA9}\n", {{"data: x"}},
       "{\"bare\": \xC3\xA9}\n"},
      {"cut inside a character", "data: x\n\nab\xE2\x82", {{"data: x"}}, "ab\xEF\xBF\xBD"},
  };
}

struct LfOutcome {
  std::vector<std::vector<std::string>> events;
  std::string rest;
  bool operator==(const LfOutcome&) const = default;
};

LfOutcome read_lf(const std::vector<std::string_view>& pieces) {
  SseReader reader(SseReader::kDefaultMaxEventBytes, SseFraming::lf_pairs);
  std::vector<SseEvent> events;
  for (std::string_view p : pieces) EXPECT_TRUE(reader.feed(p, events));
  LfOutcome out;
  for (const SseEvent& e : events) {
    EXPECT_EQ(e.type, "message");
    EXPECT_EQ(e.data, "");
    out.events.push_back(e.lines);
  }
  out.rest = reader.rest();
  EXPECT_EQ(reader.finish(), !out.rest.empty());
  EXPECT_EQ(reader.rest(), "");
  return out;
}

TEST(SseReader, LfPairsEverySplit) {
  for (const LfCase& c : lf_cases()) {
    const LfOutcome want{c.events, c.rest};
    const std::string_view b = c.bytes;
    for (std::size_t i = 0; i <= b.size(); ++i) {
      for (std::size_t j = i; j <= b.size(); ++j) {
        ASSERT_EQ(read_lf({b.substr(0, i), b.substr(i, j - i), b.substr(j)}), want)
            << c.name << " split " << i << "," << j;
      }
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < b.size(); ++i) bytes.push_back(b.substr(i, 1));
    EXPECT_EQ(read_lf(bytes), want) << c.name << " byte by byte";
  }
}

// feed_reusing gives what feed gives, whatever the stale entries it writes over held: each
// case's pieces go in after those of every other case, through one reader and one vector.
TEST(SseReader, ReusingGivesWhatAppendingGives) {
  for (SseFraming framing : {SseFraming::standard, SseFraming::lf_pairs}) {
    std::vector<std::string> streams;
    for (const Case& c : cases()) streams.push_back(c.bytes);
    for (const LfCase& c : lf_cases()) streams.push_back(c.bytes);
    SseReader fresh_reader(SseReader::kDefaultMaxEventBytes, framing);
    SseReader reusing_reader(SseReader::kDefaultMaxEventBytes, framing);
    std::vector<SseEvent> reused;
    for (const std::string& bytes : streams) {
      for (std::size_t step : {bytes.size() + 1, std::size_t{7}, std::size_t{1}}) {
        std::vector<SseEvent> want;
        std::vector<SseEvent> got;
        for (std::size_t i = 0; i < bytes.size(); i += step) {
          const std::string_view piece = std::string_view(bytes).substr(i, step);
          ASSERT_TRUE(fresh_reader.feed(piece, want));
          std::size_t count = 99;
          ASSERT_TRUE(reusing_reader.feed_reusing(piece, reused, count));
          ASSERT_LE(count, reused.size());
          got.insert(got.end(), reused.begin(), reused.begin() + static_cast<long>(count));
        }
        EXPECT_EQ(fresh_reader.finish(), reusing_reader.finish());
        ASSERT_EQ(Outcome{got}, Outcome{want}) << bytes << " in pieces of " << step;
      }
    }
  }
}

TEST(SseReader, LfPairsRefusesOversizedEvents) {
  const std::vector<std::vector<std::string>> cases = {
      {"data: " + std::string(40, 'x') + "\n\n"},
      {"data: xxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxx", "xxxxxxxxxx"},
      {"a\r\n\r\nb\r\n\r\nc\r\n\r\nd\r\n\r\ne\r\n\r\nf\r\n\r\ng\r\n\r\n"},
  };
  for (const auto& pieces : cases) {
    SseReader reader(32, SseFraming::lf_pairs);
    std::vector<SseEvent> events;
    Result<void, Error> r;
    for (const std::string& p : pieces) {
      r = reader.feed(p, events);
      if (!r) break;
    }
    ASSERT_FALSE(r) << pieces.front();
    EXPECT_EQ(r.error().message(), "invalid response: event stream event larger than 32 bytes");
    EXPECT_FALSE(reader.feed("\n\n", events));
    EXPECT_TRUE(events.empty());
    EXPECT_LE(reader.buffered(), 64u);
  }
}

}  // namespace
}  // namespace ovrin::http

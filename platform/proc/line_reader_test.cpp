/*
 * Tests LineReader by feeding it a scripted ChunkStream and comparing the lines it yields. Each
 * chunk is handed out across one or more reads. An empty chunk makes try_read report that nothing
 * is available yet. The chunk "!error" makes the read fail with EIO. read_lines and lines_of drain
 * a reader through next() until it ends, which covers line splitting, lines longer than the
 * buffer, max_line cuts and errors. The last test drives try_next() directly to check the line,
 * pending and end states.
 */
#include "platform/proc/line_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "platform/runtime/test_support.hpp"

namespace ovrin::proc {
namespace {

using rt::testing::run;
using Lines = std::vector<std::string>;

// Hands out one scripted chunk per read; between chunks try_read reports nothing available.
class ChunkStream final : public ReadStream {
 public:
  explicit ChunkStream(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}

  rt::Task<Result<std::size_t, IoError>> read_some(std::span<char> buf) override {
    co_return take(buf);
  }
  Result<std::optional<std::size_t>, IoError> try_read(std::span<char> buf) override {
    // Only the polling path treats an empty chunk as "pending"; read_some skips it inside take.
    if (!chunks_.empty() && chunks_.front().empty()) {
      chunks_.pop_front();  // an empty chunk stands for "nothing yet"
      return std::optional<std::size_t>();
    }
    auto n = take(buf);
    if (!n) return unexpected(n.error());
    return std::optional<std::size_t>(*n);
  }

 private:
  // The "!error" chunk is never popped, so every later read that reaches it fails again.
  Result<std::size_t, IoError> take(std::span<char> buf) {
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) return std::size_t{0};
    if (chunks_.front() == "!error") return unexpected(IoError::from_code(EIO));
    std::string& front = chunks_.front();
    // A chunk larger than the buffer is handed out over several calls, e.g. 10 bytes into a 4-byte
    // buffer give 4, 4, then 2.
    std::size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return n;
  }
  std::deque<std::string> chunks_;
};

rt::Task<Lines> read_lines(LineReader* reader) {
  Lines lines;
  for (;;) {
    auto line = co_await reader->next();
    // Both a failed read and the end stop the loop, returning the lines gathered so far.
    if (!line || !*line) co_return lines;
    lines.push_back(std::move(**line));
  }
}

Lines lines_of(std::deque<std::string> chunks, std::size_t max_line = LineReader::kUnlimited) {
  LineReader reader(std::make_unique<ChunkStream>(std::move(chunks)), max_line);
  return run(read_lines(&reader));
}

TEST(LineReader, SplitsAtLineFeedsWhereverTheReadsEnd) {
  struct Case {
    std::string input;
    Lines lines;
  };
  for (const Case& c : {
           Case{"", {}},
           Case{"a", {"a"}},
           Case{"a\n", {"a"}},
           Case{"a\r\nb\n", {"a", "b"}},
           Case{"\n\n", {"", ""}},
           Case{"a\rb\nc\r", {"a\rb", "c\r"}},
           Case{"\r\n", {""}},
           Case{"one\ntwo\nthree", {"one", "two", "three"}},
       }) {
    // Every split point is tried, including an empty first or second chunk. For example,
    // "a\r\nb\n" cut at 2 gives "a\r" and "\nb\n", so a CR LF split across reads must still end
    // one line.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << '"' << c.input << "\" cut at " << cut);
      EXPECT_EQ(lines_of({c.input.substr(0, cut), c.input.substr(cut)}), c.lines);
    }
  }
}

TEST(LineReader, LinesLongerThanTheBufferComeOutWhole) {
  // The line is longer than three whole buffers, so it must be carried over several refills.
  std::string big(3 * LineReader::kBufferSize + 5, 'x');
  EXPECT_EQ(lines_of({big + "\n" + "tail"}), (Lines{big, "tail"}));
}

TEST(LineReader, OverlongLinesComeInPiecesOnCharacterBoundaries) {
  struct Case {
    std::string input;
    std::size_t max_line;
    Lines lines;
  };
  const std::string e_acute = "\xc3\xa9";
  for (const Case& c : {
           // With max_line 4, "abcdefghij" comes out as 4 + 4 + 2 bytes, and then "k" follows as
           // its own line.
           Case{"abcdefghij\nk\n", 4, {"abcd", "efgh", "ij", "k"}},
           // The cut moves back so that "é" is not split.
           Case{"abc" + e_acute + "d\n", 4, {"abc", e_acute + "d"}},
           // Bytes that are not UTF-8 at all are cut at the limit.
           Case{std::string(6, '\x80') + "\n", 4, {std::string(4, '\x80'), std::string(2, '\x80')}},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lines_of({c.input}, c.max_line), c.lines);
  }
}

TEST(LineReader, AReadErrorEndsTheStream) {
  LineReader reader(
      std::make_unique<ChunkStream>(std::deque<std::string>{"a\nb", "!error", "c\n"}));
  EXPECT_EQ(run(reader.next()).value(), std::optional<std::string>("a"));
  auto failed = run(reader.next());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EIO);
  // After the error the reader reports the end, so "c\n" is never delivered.
  EXPECT_EQ(run(reader.next()).value(), std::nullopt);
}

TEST(LineReader, PollingReportsWhatIsThereWithoutWaiting) {
  // "b" waits through the first pending poll and joins "c" as "bc". The final "d" has no line feed
  // and comes out only when the stream ends.
  LineReader reader(
      std::make_unique<ChunkStream>(std::deque<std::string>{"a\nb", "", "c\n", "", "d"}));
  using P = LineReader::Poll;
  std::vector<std::pair<P, std::string>> seen;
  // The cap of 8 polls ends the loop even if no end state ever arrives.
  for (int i = 0; i < 8; ++i) {
    auto p = reader.try_next();
    ASSERT_TRUE(p);
    seen.emplace_back(p->state, p->line);
    if (p->state == P::end) break;
  }
  EXPECT_EQ(seen, (std::vector<std::pair<P, std::string>>{{P::line, "a"},
                                                          {P::pending, ""},
                                                          {P::line, "bc"},
                                                          {P::pending, ""},
                                                          {P::line, "d"},
                                                          {P::end, ""}}));
}

}  // namespace
}  // namespace ovrin::proc

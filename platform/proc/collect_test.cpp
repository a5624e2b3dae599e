/*
 * Tests collect_output, which reads a child's stdout and stderr into one capped text, can stream
 * each line to a channel, and stops on a time limit or cancellation. Most tests start a real bash
 * child through the test-support start() and drive the coroutine to completion with run(). The
 * local collect() wrapper turns an error result into an exception so that a test can take the
 * Collected value directly. FloodingChild acts as a child whose stdout never runs dry, so the
 * deadline can be tested without a real flood. Several tests then use try_wait, wait and the group
 * helpers to check that the child was killed.
 */
#include "platform/proc/collect.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <sstream>

#include "platform/proc/test_support.hpp"

namespace ovrin::proc {
namespace {

using testing::all_gone;
using testing::eventually;
using testing::run;
using testing::start;
using LineReceiver = rt::mpsc::Receiver<std::string>;

// Blocks on collect_output through run(); an error result becomes a std::runtime_error carrying
// the error's to_string text.
Collected collect(Child& child, CollectOptions options = {}) {
  auto r = run(collect_output(child, std::move(options)));
  if (!r) throw std::runtime_error(std::string(to_string(r.error())));
  return std::move(*r);
}

// Everything a receiver gets until the channel closes.
rt::Task<std::vector<std::string>> drain(LineReceiver* rx) {
  std::vector<std::string> got;
  for (;;) {
    auto item = co_await rx->recv();
    // An empty item from recv() ends the loop, and the lines gathered so far are returned in the
    // order they arrived.
    if (!item) co_return got;
    got.push_back(std::move(*item));
  }
}

TEST(Collect, ShapesOfOutput) {
  struct Case {
    const char* script;
    std::string text;
  };
  // From the expected texts: a final unterminated line gains a line feed, a CR right before an LF
  // is dropped, a lone trailing CR is kept with a line feed after it, and no output gives an empty
  // text.
  for (const Case& c : {
           Case{"printf a", "a\n"},
           Case{"printf 'one\\r\\ntwo\\n\\nthree\\r'", "one\ntwo\n\nthree\r\n"},
           Case{"true", ""},
           Case{"echo oops >&2; echo again >&2", "oops\nagain\n"},
           // Bytes that are not UTF-8 are replaced, and reading goes on past them.
           Case{"printf 'ok\\n\\xff\\xfebad\\n'; printf 'x\\xe2\\x82\\n'; echo after",
                "ok\n\uFFFD\uFFFDbad\nx\uFFFD\nafter\n"},
           Case{"printf 'caf\\xc3\\xa9\\n' >&2", "caf\u00e9\n"},
       }) {
    SCOPED_TRACE(c.script);
    auto child = start(Command::shell(c.script));
    Collected got = collect(*child);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.end, CollectEnd::finished);
    // Calling wait() after collecting still yields the child's exit status.
    EXPECT_EQ(run(child->wait()).value(), ExitStatus::exited(0));
  }
}

TEST(Collect, LinesOfBothStreamsGoIntoOneText) {
  auto child = start(Command::shell("echo out; echo err >&2; exit 4"));
  Collected got = collect(*child);
  // Each stream keeps its own order; how the two interleave is up to the reads.
  EXPECT_TRUE(got.text == "out\nerr\n" || got.text == "err\nout\n") << got.text;
  // A non-zero exit does not change what is collected; the status comes only from wait().
  EXPECT_EQ(run(child->wait()).value(), ExitStatus::exited(4));
}

// Prints 200 lines, each the counter zero-padded to 1000 digits plus a line feed. Every line is
// therefore 1001 bytes and parses back to its own number with stoi.
const char* const kTwoHundredLines = "for i in $(seq 200); do printf '%01000d\\n' $i; done";

TEST(Collect, KeepsLinesUntilTheCapIsPassedAndStreamsThemAll) {
  auto child = start(Command::shell(kTwoHundredLines));
  auto [tx, rx] = rt::mpsc::channel<std::string>(4);  // small, so reading must wait for room
  // The drain task is spawned before collecting so that lines are taken off the small channel
  // while collect_output is still sending them.
  auto receiver = rt::spawn(drain(&rx));
  CollectOptions options;
  options.lines = std::move(tx);
  Collected got = collect(*child, std::move(options));

  // Each line adds 1001; one is kept while fewer than 102400 bytes are: lines 1 to 103.
  std::istringstream kept(got.text);
  std::string line;
  int n = 0;
  // getline strips the line feed. Each kept line must be a full 1000-digit line numbered in
  // sequence, which shows that lines are kept whole rather than cut at the cap.
  while (std::getline(kept, line)) {
    ++n;
    ASSERT_EQ(line.size(), 1000u);
    ASSERT_EQ(std::stoi(line), n);
  }
  EXPECT_EQ(n, 103);
  EXPECT_EQ(got.text.size(), 103u * 1001u);

  auto streamed = run(receiver.join());
  ASSERT_TRUE(streamed);
  // Streaming has no cap: all 200 lines reach the receiver, each still ending in its line feed.
  ASSERT_EQ(streamed->size(), 200u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ((*streamed)[i].size(), 1001u);
    EXPECT_EQ(std::stoi((*streamed)[i]), i + 1);
    EXPECT_EQ((*streamed)[i].back(), '\n');
  }
}

TEST(Collect, AClosedChannelStopsStreamingButNotCollecting) {
  auto child = start(Command::shell(kTwoHundredLines));
  auto [tx, rx] = rt::mpsc::channel<std::string>(1);
  // Closing the receiver first means no send can be delivered, yet the capped text and the
  // finished end are the same as with no channel.
  rx.close();
  CollectOptions options;
  options.lines = std::move(tx);
  Collected got = collect(*child, std::move(options));
  EXPECT_EQ(got.end, CollectEnd::finished);
  EXPECT_EQ(got.text.size(), 103u * 1001u);
}

TEST(Collect, DrainsBothPipesPastTheCapSoTheChildNeverStalls) {
  // Megabytes on both streams at once: a collector that stopped reading either pipe would leave
  // the child blocked on a full pipe and this run would not finish.
  auto child = start(Command::shell(
      "yes out-line | head -n 400000 & yes err-line | head -n 400000 >&2; wait; echo end"));
  Collected got = collect(*child);
  EXPECT_EQ(got.end, CollectEnd::finished);
  // The last kept line is "out-line\n" or "err-line\n" (9 bytes), so the text passes the cap by at
  // most that line, staying under cap + 10.
  EXPECT_GE(got.text.size(), kOutputCap);
  EXPECT_LT(got.text.size(), kOutputCap + 10);
  EXPECT_EQ(run(child->wait()).value(), ExitStatus::exited(0));
}

TEST(Collect, AnEndlessLineIsHandledInPieces) {
  auto child = start(Command::shell("head -c 300000 /dev/zero | tr '\\0' a"));
  CollectOptions options;
  // 300000 bytes with no line feed would otherwise be one line. With a max_line of 65536 they come
  // out as four full pieces and a final piece of 37856 bytes.
  options.max_line = 65536;
  Collected got = collect(*child, std::move(options));
  // Two 64 KiB pieces are kept (the second crosses the cap), the rest is dropped.
  EXPECT_EQ(got.text, std::string(65536, 'a') + "\n" + std::string(65536, 'a') + "\n");
}

TEST(Collect, TimeoutKillsTheGroupGrandchildrenIncluded) {
  // The shell prints the pid of its background sleep and then sleeps itself. After the 1.5 s
  // limit, the test can therefore check both the child and that grandchild.
  auto child = start(Command::shell("sleep 100 & echo $!; sleep 100"));
  const int pid = child->pid();
  CollectOptions options;
  options.limit = std::chrono::milliseconds(1500);
  Collected got = collect(*child, std::move(options));
  EXPECT_EQ(got.end, CollectEnd::timed_out);
  EXPECT_TRUE(got.timed_out());
  ASSERT_FALSE(got.text.empty()) << "the grandchild had not started within the limit";
  // The text is the pid followed by a line feed; stoi stops at the line feed.
  const int grandchild = std::stoi(got.text);
  EXPECT_GT(grandchild, 0);
  // The collector has waited for the child; the group goes with it.
  EXPECT_EQ(child->try_wait().value(), ExitStatus::killed(SIGKILL));
  // Group members may take a moment to disappear after the kill, so this is polled with
  // eventually.
  EXPECT_TRUE(eventually([&] { return testing::live_members(pid).empty(); }));
  child.reset();
  // all_gone is checked only after the Child object has been destroyed.
  EXPECT_TRUE(all_gone(pid));
}

TEST(Collect, AChildThatNeverStopsWritingStillTimesOut) {
  // yes writes without pause, so no read ever has to wait. The limit must still end the
  // collection, and the text still stops just past the cap.
  auto child = start(Command::shell("yes flood"));
  CollectOptions options;
  // Long enough for the flood to pass the cap even on a loaded machine.
  options.limit = std::chrono::milliseconds(2000);
  Collected got = collect(*child, std::move(options));
  EXPECT_EQ(got.end, CollectEnd::timed_out);
  EXPECT_GE(got.text.size(), kOutputCap);
  EXPECT_LT(got.text.size(), kOutputCap + 10);
}

// A child whose stdout always has more to give, until 64 MiB have been read.
class FloodingChild final : public Child {
  // A stdout stream that fills every buffer with whole "flood\n" records. After 64 MiB in total it
  // fails with EIO, which keeps the test bounded.
  class Flood final : public ReadStream {
   public:
    rt::Task<Result<std::size_t, IoError>> read_some(std::span<char> buf) override {
      // Yielding once per read lets other tasks, such as the deadline, run between reads even
      // though data is always ready.
      co_await rt::yield_now();
      auto n = try_read(buf);
      if (!n) co_return unexpected(n.error());
      co_return **n;
    }
    Result<std::optional<std::size_t>, IoError> try_read(std::span<char> buf) override {
      if (given_ >= (std::size_t{64} << 20)) return unexpected(IoError::from_code(EIO));
      // The length is rounded down to whole 6-byte records: an 8192-byte buffer gets 8190 bytes,
      // which is 1365 records.
      std::size_t n = buf.size() - buf.size() % 6;
      for (std::size_t i = 0; i < n; i += 6) std::memcpy(buf.data() + i, "flood\n", 6);
      given_ += n;
      return std::optional<std::size_t>(n);
    }

   private:
    std::size_t given_ = 0;
  };
  // A stderr stream that reports end of input at once, whether a read waits or polls.
  class Empty final : public ReadStream {
   public:
    rt::Task<Result<std::size_t, IoError>> read_some(std::span<char>) override {
      co_return std::size_t{0};
    }
    Result<std::optional<std::size_t>, IoError> try_read(std::span<char>) override {
      return std::optional<std::size_t>(0);
    }
  };

 public:
  int pid() const override { return 0; }
  std::unique_ptr<WriteStream> take_stdin() override { return nullptr; }
  std::unique_ptr<ReadStream> take_stdout() override { return std::make_unique<Flood>(); }
  std::unique_ptr<ReadStream> take_stderr() override { return std::make_unique<Empty>(); }
  // wait() reports SIGKILL at once, while try_wait() never reports an end, so this child never
  // looks finished when polled.
  rt::Task<Result<ExitStatus, IoError>> wait() override { co_return ExitStatus::killed(SIGKILL); }
  Result<std::optional<ExitStatus>, IoError> try_wait() override { return std::nullopt; }
  void kill() override { killed = true; }
  // Set by kill(), so the test can see that the timeout path called it.
  bool killed = false;
};

TEST(Collect, OutputThatNeverPausesCannotHoldOffTheDeadline) {
  FloodingChild child;
  CollectOptions zero;
  zero.limit = rt::Duration::zero();
  // With a zero limit and stdout that always has data, only the deadline can end the collection.
  // The result must be timed_out with kill() called, and the text must stay near the cap.
  Collected got = collect(child, zero);
  EXPECT_EQ(got.end, CollectEnd::timed_out);
  EXPECT_TRUE(child.killed);
  EXPECT_LT(got.text.size(), kOutputCap + 10);
}

TEST(Collect, ZeroLimitStillTakesOutputThatIsAlreadyComplete) {
  auto done = start(Command::shell("echo hi; echo there >&2"));
  ASSERT_TRUE(run(done->wait()));  // exited: both pipes hold everything and are at their end
  CollectOptions zero;
  zero.limit = rt::Duration::zero();
  // A zero limit still takes output that is already complete: the child has exited, so both pipes
  // hold all their bytes and then report end of input, and the collection finishes.
  Collected got = collect(*done, zero);
  EXPECT_EQ(got.end, CollectEnd::finished);
  EXPECT_EQ(got.text, "hi\nthere\n");

  auto running = start(Command("sleep", {"100"}));
  // A child that is still running is cut off at once with no text, and it is killed.
  Collected cut = collect(*running, zero);
  EXPECT_EQ(cut.end, CollectEnd::timed_out);
  EXPECT_EQ(cut.text, "");
  EXPECT_EQ(running->try_wait().value(), ExitStatus::killed(SIGKILL));
}

TEST(Collect, AHugeLimitMeansNoLimit) {
  auto child = start(Command::shell("echo fine"));
  CollectOptions options;
  // A limit of Duration::max() acts as no limit, so the short echo finishes and its text is
  // returned.
  options.limit = rt::Duration::max();
  EXPECT_EQ(collect(*child, std::move(options)).text, "fine\n");
}

TEST(Collect, CancellingTheTokenKillsTheGroup) {
  auto child = start(Command::shell("sleep 100 & echo ready; wait"));
  auto [tx, rx] = rt::mpsc::channel<std::string>(8);
  rt::CancellationToken token;
  CollectOptions options;
  options.lines = std::move(tx);
  options.cancel = token;
  // collect_output runs as a spawned task so that the test can cancel the token while it is still
  // collecting.
  auto handle = rt::spawn(collect_output(*child, std::move(options)));
  // Receiving "ready" shows that the script and its background sleep have started before the token
  // is cancelled.
  EXPECT_EQ(run(rx.recv()).value(), "ready\n");
  token.cancel();
  auto joined = run(handle.join());
  // joined wraps collect_output's own result, and both must hold a value.
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->end, CollectEnd::cancelled);
  EXPECT_EQ((*joined)->text, "ready\n");
  EXPECT_EQ(child->try_wait().value(), ExitStatus::killed(SIGKILL));
  EXPECT_TRUE(eventually([&] { return testing::live_members(child->pid()).empty(); }));
}

TEST(Collect, AbandoningTheCallKillsTheGroup) {
  auto child = start(Command::shell("echo ready; sleep 100"));
  auto [tx, rx] = rt::mpsc::channel<std::string>(8);
  CollectOptions options;
  options.lines = std::move(tx);
  // Nothing here sets a time limit or a token, so only the abort ends the spawned call.
  auto handle = rt::spawn(collect_output(*child, std::move(options)));
  EXPECT_EQ(run(rx.recv()).value(), "ready\n");
  handle.abort();
  auto joined = run(handle.join());
  ASSERT_FALSE(joined);
  // Aborting the spawned task abandons the collect_output call partway through, and join reports
  // it as cancelled.
  EXPECT_EQ(joined.error().kind, rt::JoinErrorKind::cancelled);
  // The child object still exists; the call that was abandoned killed it all the same.
  EXPECT_EQ(run(child->wait()).value(), ExitStatus::killed(SIGKILL));
}

TEST(Collect, StreamsThatAreNotPipedAreReported) {
  Command no_stdout = Command::shell("true");
  no_stdout.stdout_mode = Stdio::null;
  auto a = start(no_stdout);
  // With stdout not piped the call fails with stdout_not_piped. stderr is left in place, so it can
  // still be taken afterwards.
  auto r = run(collect_output(*a, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CollectError::stdout_not_piped);
  EXPECT_NE(a->take_stderr(), nullptr);  // left untouched

  Command no_stderr = Command::shell("true");
  no_stderr.stderr_mode = Stdio::inherit;
  auto b = start(no_stderr);
  // With stdout piped but stderr inherited, the error names stderr instead.
  r = run(collect_output(*b, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CollectError::stderr_not_piped);
  EXPECT_EQ(to_string(r.error()), "child stderr not piped");
}

}  // namespace
}  // namespace ovrin::proc

/*
 * Exercises BashTool against real bash children in a per-process temporary workspace, covering
 * output, exit codes, standard input, the output cap, timeouts and process-group cleanup. It also
 * tests the timeout parser, delegation to a fake sandbox and the parameter schema. The lifetime
 * tests poll process state through test helpers to confirm that background children are gone after
 * a timeout, after a normal return and after an abort. The streaming tests attach an mpsc channel
 * as the context's output sender.
 */
#include "core/tools/builtin/bash.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/proc/test_support.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;
using proc::testing::eventually;
using proc::testing::run;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

json::Value exit_code(int32_t code) { return json::Value::object({{"exit_code", code}}); }

// Collects items until recv yields nothing, which happens once every sender is gone.
rt::Task<std::vector<std::string>> drain(rt::mpsc::Receiver<std::string>* rx) {
  std::vector<std::string> got;
  while (auto item = co_await rx->recv()) got.push_back(std::move(*item));
  co_return got;
}

// True once `pid` no longer runs (gone, or a zombie waiting for whoever adopted it).
bool stopped_running(int pid) {
  return eventually([pid] {
    char state = 0;
    int pgrp = 0;
    // Zombie states count as stopped because whichever process adopted the child may not have
    // reaped it yet.
    return !proc::testing::read_stat(pid, state, pgrp) || state == 'Z' || state == 'X';
  });
}

class BashToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory after the pid keeps concurrent test processes apart; TearDown removes
    // it after each test.
    dir_ = fs::temp_directory_path() / ("ovrin-bash-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ctx_ = ToolContext::create(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<ToolOutput, GeneralError> exec(const json::Value& args) {
    return run(tool_.execute(args, ctx_));
  }
  // Throws on a GeneralError so that tests expecting a ToolOutput fail loudly.
  ToolOutput exec_ok(const json::Value& args) {
    auto r = exec(args);
    if (!r) throw std::runtime_error("tool error: " + r.error().message());
    return std::move(*r);
  }
  ToolOutput command(const std::string& text) {
    return exec_ok(json::Value::object({{"command", text}}));
  }

  BashTool tool_;
  fs::path dir_;
  ToolContext ctx_;
};

TEST_F(BashToolTest, CommandMustBeAString) {
  // Missing, numeric, null and non-object arguments all give the same failure output.
  for (const char* args : {R"({})", R"({"command": 5})", R"({"command": null})", R"(["ls"])"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(exec_ok(parse(args)), ToolOutput::failure("command parameter is required"));
  }
}

TEST_F(BashToolTest, ContentExitCodeAndSuccess) {
  struct Case {
    std::string command;
    std::string content;
    int32_t code;
  };
  for (const Case& c : {
           // "\r\n" becomes "\n" and a missing final newline is added, so "a\r\nb" comes back as
           // "a\nb\n". Stderr is included, and each invalid byte becomes U+FFFD.
           Case{"echo hi", "hi\n", 0},
           Case{"printf 'a\\r\\nb'", "a\nb\n", 0},
           Case{"exit 3", "", 3},
           Case{"echo oops >&2; exit 1", "oops\n", 1},
           Case{"pwd", ctx_.workspace.string() + "\n", 0},
           // Killed by a signal: 128 + its number.
           Case{"kill -9 $$", "", 137},
           Case{"kill -TERM $$", "", 143},
           Case{"printf 'x\\xff\\xfey\\n'", "x\uFFFD\uFFFDy\n", 0},
       }) {
    SCOPED_TRACE(c.command);
    ToolOutput out = command(c.command);
    EXPECT_EQ(out.content, c.content);
    EXPECT_EQ(out.metadata, exit_code(c.code));
    EXPECT_EQ(out.success, c.code == 0);
    EXPECT_TRUE(out.images.empty());
  }
}

TEST_F(BashToolTest, StandardInputIsAtItsEndAtOnce) {
  // The host's own standard input is a pipe nobody writes to: a command sharing it would hang.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The saved descriptor restores the host's stdin afterwards. The pipe's write end stays open, so
  // a reader sharing that input would block forever.
  const int saved = ::dup(0);
  ASSERT_EQ(::dup2(fds[0], 0), 0);
  ToolOutput out = command("cat; read line; echo read=$?");
  ::dup2(saved, 0);
  for (int fd : {saved, fds[0], fds[1]}) ::close(fd);
  // Reading at end of input returns status 1, and cat ends at once.
  EXPECT_EQ(out.content, "read=1\n");
  EXPECT_EQ(out.metadata, exit_code(0));
}

TEST_F(BashToolTest, OutputIsCutAtTheCapWithoutAMarker) {
  // 200 lines of 1000 digits plus a newline are printed. The output keeps 103 whole lines (103103
  // bytes) with no truncation marker, and the exit code is still reported.
  ToolOutput out = command("for i in $(seq 200); do printf '%01000d\\n' $i; done; exit 4");
  EXPECT_EQ(out.content.size(), 103u * 1001u);
  EXPECT_TRUE(out.content.ends_with(std::string(997, '0') + "103\n"));
  EXPECT_EQ(out.metadata, exit_code(4));
}

TEST(BashTimeout, OnlyNonNegativeIntegersCount) {
  struct Case {
    const char* args;
    uint64_t ms;
  };
  for (const Case& c : {
           Case{R"({"command": "x"})", 120000},
           Case{R"({"timeout": 500})", 500},
           Case{R"({"timeout": 0})", 0},
           Case{R"({"timeout": 18446744073709551615})", UINT64_MAX},
           Case{R"({"timeout": -5})", 120000},
           Case{R"({"timeout": 1.5})", 120000},
           Case{R"({"timeout": 5000.0})", 120000},
           Case{R"({"timeout": 5e3})", 120000},
           Case{R"({"timeout": "5000"})", 120000},
           Case{R"({"timeout": null})", 120000},
       }) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(bash_timeout_ms(parse(c.args)), c.ms);
  }
}

TEST_F(BashToolTest, TimeOutKillsTheCommandAndWhatItStarted) {
  ToolOutput out = exec_ok(json::Value::object(
      {{"command", "sleep 100 & echo $!; sleep 100"}, {"timeout", 1999}}));  // one whole second
  // The content starts with the background pid line, then the marker, which is why stoi can read
  // the pid from the front. A timed-out call has no exit metadata.
  ASSERT_TRUE(out.content.ends_with("\n\n\n[Command timed out after 1999ms]")) << out.content;
  EXPECT_FALSE(out.success);
  EXPECT_FALSE(out.metadata.has_value());
  EXPECT_TRUE(stopped_running(std::stoi(out.content)));
}

TEST_F(BashToolTest, LimitBelowOneSecondTimesOutAtOnce) {
  ToolOutput out = exec_ok(json::Value::object({{"command", "sleep 100"}, {"timeout", 500}}));
  // 500 ms rounds down to zero seconds, so the call times out immediately with empty output.
  EXPECT_EQ(out, ToolOutput::failure("\n\n[Command timed out after 500ms]"));
}

TEST_F(BashToolTest, BackgroundProcessDoesNotOutliveTheCall) {
  // The call returns normally with exit 0, and the background sleep is still killed once the call
  // ends.
  ToolOutput out = command("sleep 100 >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(out.metadata, exit_code(0));
  EXPECT_TRUE(stopped_running(std::stoi(out.content)));
}

TEST_F(BashToolTest, AbandonedCallKillsTheGroup) {
  auto [tx, rx] = rt::mpsc::channel<std::string>(8);
  ctx_.output_sender = std::move(tx);
  // Echoing $$ streams the shell's pid before the call finishes, so the test can abort while the
  // group is still alive.
  const json::Value args = json::Value::object({{"command", "echo $$; sleep 100 & sleep 100"}});
  auto call = rt::spawn(tool_.execute(args, ctx_));
  const int shell = std::stoi(run(rx.recv()).value());
  ASSERT_FALSE(proc::testing::live_members(shell).empty());
  call.abort();
  // Joining an aborted task gives a cancelled error, and every member of the shell's group must
  // then be gone.
  auto joined = run(call.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, rt::JoinErrorKind::cancelled);
  EXPECT_TRUE(proc::testing::all_gone(shell));
}

TEST_F(BashToolTest, OutputSenderGetsEveryLine) {
  auto [tx, rx] = rt::mpsc::channel<std::string>(1);  // small: the command must wait for room
  ctx_.output_sender = std::move(tx);
  auto receiver = rt::spawn(drain(&rx));
  ToolOutput out = command("echo one; echo two >&2; printf three");
  ctx_.output_sender.reset();  // the last sender: the receiver sees the end
  std::vector<std::string> lines = run(receiver.join()).value();
  // Each stream keeps its order; how the two streams interleave is up to the reads.
  auto one = std::find(lines.begin(), lines.end(), "one\n");
  auto three = std::find(lines.begin(), lines.end(), "three\n");
  EXPECT_LT(one, three);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "three\n", "two\n"}));
  // "three" has no newline in the command, yet it is sent as "three\n", and the content has the
  // length of the three newline-ended lines.
  EXPECT_EQ(out.content.size(), std::string("one\ntwo\nthree\n").size());
}

TEST_F(BashToolTest, CommandEnvAddsAndOverrides) {
  ASSERT_EQ(::setenv("OVRIN_BASH_TEST_HOST", "host", 1), 0);
  const std::string echo = "echo \"$OVRIN_BASH_TEST_HOST/$OVRIN_BASH_TEST_NEW\"";
  // Without command_env the host's variable is inherited and the unset one expands to nothing.
  EXPECT_EQ(command(echo).content, "host/\n");
  ctx_.command_env = std::make_shared<const CommandEnv>(
      CommandEnv{{"OVRIN_BASH_TEST_HOST", "ctx"}, {"OVRIN_BASH_TEST_NEW", "new"}});
  EXPECT_EQ(command(echo).content, "ctx/new\n");
  ::unsetenv("OVRIN_BASH_TEST_HOST");
}

TEST_F(BashToolTest, ShellThatCannotStartIsAnError) {
  // A workspace that does not exist makes the spawn itself fail, which surfaces as an error rather
  // than a failed output.
  ctx_.workspace = dir_ / "missing";
  auto r = exec(json::Value::object({{"command", "true"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to spawn shell: No such file or directory (os error 2)");
}

// Records each command and working directory it receives and returns the same fixed answer every
// time.
class FakeSandbox final : public SandboxHandle {
 public:
  explicit FakeSandbox(Result<SandboxOutput, GeneralError> answer) : answer_(std::move(answer)) {}
  rt::Task<Result<SandboxOutput, GeneralError>> exec_command(std::string command,
                                                             std::string working_dir) override {
    calls.emplace_back(std::move(command), std::move(working_dir));
    co_return answer_;
  }
  std::vector<std::pair<std::string, std::string>> calls;

 private:
  Result<SandboxOutput, GeneralError> answer_;
};

TEST_F(BashToolTest, SandboxRunsTheCommandInstead) {
  auto sandbox = std::make_shared<FakeSandbox>(SandboxOutput{"a", "b", 0});
  ctx_.sandbox = sandbox;
  // Locally a 1 ms timeout would round to zero seconds and time out at once; here the sandbox path
  // ignores it.
  ToolOutput out = exec_ok(json::Value::object({{"command", "make"}, {"timeout", 1}}));
  EXPECT_EQ(out, ToolOutput::ok("ab").with_metadata(exit_code(0)));
  ASSERT_EQ(sandbox->calls.size(), 1u);
  EXPECT_EQ(sandbox->calls[0], std::make_pair(std::string("make"), std::string("/workspace")));

  ctx_.sandbox = std::make_shared<FakeSandbox>(SandboxOutput{"", "bad\n", 2});
  // A nonzero exit from the sandbox gives a failure that still carries the output and the exit
  // code.
  EXPECT_EQ(command("make"), ToolOutput::failure("bad\n").with_metadata(exit_code(2)));

  ctx_.sandbox = std::make_shared<FakeSandbox>(unexpected(GeneralError("vm gone")));
  auto r = exec(json::Value::object({{"command", "make"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Sandbox bash execution failed: vm gone");
}

TEST(BashToolSchema, NameDescriptionAndParameters) {
  BashTool tool;
  EXPECT_EQ(tool.name(), "bash");
  EXPECT_EQ(tool.description(),
            "Execute a bash command in the workspace directory. Use for running commands, "
            "installing packages, running tests, etc.");
  json::Value schema = tool.parameters();
  EXPECT_EQ(json::to_string(schema["properties"]),
            R"({"command":{"description":"Required. The exact shell command to execute. Always )"
            R"(provide this exact field name: 'command'.","type":"string"},"timeout":)"
            R"({"description":"Optional. Timeout in milliseconds. Default: 120000.","type":)"
            R"("integer"}})");
  EXPECT_EQ(schema["required"], json::Value::array({"command"}));
  EXPECT_EQ(schema["additionalProperties"], json::Value(false));
  ASSERT_EQ(schema["examples"].size(), 2u);
  EXPECT_EQ(schema["examples"][0].size(), 1u);
  EXPECT_EQ(schema["examples"][1]["timeout"], json::Value(300000));
  // A second call to parameters() must build an equal schema.
  EXPECT_EQ(tool.parameters(), schema);
}

}  // namespace
}  // namespace ovrin::code

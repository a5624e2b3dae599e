/*
 * Tests GitWorktreeTool and its helpers against a real git in temporary repositories, and run_git
 * against shell scripts placed first on PATH. A global environment keeps the user's and the
 * system's git configuration out and stops repository discovery at the temp directory, so git sees
 * only the repositories these tests create. Each GitWorktreeTest starts with a repository "app"
 * that has one commit on main. Its call runs execute to completion and throws on a GeneralError,
 * so tool-level failures show up as ToolOutput values. worktree_list_output and
 * default_worktree_path are checked from literal inputs.
 */
#include "core/tools/builtin/git_worktree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/proc/run.hpp"
#include "platform/proc/test_support.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;
using proc::testing::run;

// Shorthand for building argument objects and expected metadata.
json::Value obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  return json::Value::object(members);
}

// Keeps the machine's git configuration and any repository above the test directory out.
class GitEnvironment : public ::testing::Environment {
 public:
  // GIT_CONFIG_GLOBAL set to /dev/null and GIT_CONFIG_NOSYSTEM keep the user's and the system's
  // configuration out. GIT_CEILING_DIRECTORIES stops git from finding a repository above the temp
  // directory, which the plain-directory test relies on.
  void SetUp() override {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CEILING_DIRECTORIES", fs::temp_directory_path().c_str(), 1);
  }
};
// Registering during static initialisation makes the environment apply before any test in the
// binary runs.
const auto* const kGitEnvironment = ::testing::AddGlobalTestEnvironment(new GitEnvironment);

class TempDir {
 public:
  // The name holds only the tag and the process id, so there is one directory per tag per process,
  // and remove_all clears leftovers first. canonical resolves any links in the temp path, so
  // expected paths match the text that git and the tool print.
  explicit TempDir(const std::string& tag) {
    path_ = fs::temp_directory_path() / ("ovrin-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs the real git in `dir`; fails the test unless it succeeds. Returns its standard output.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  // The output keeps git's trailing newline, which callers strip or compare against.
  proc::Command cmd("git", std::move(args));
  cmd.cwd = dir.string();
  auto child = proc::testing::start(cmd);
  proc::Output out = run(proc::output(*child)).value();
  EXPECT_TRUE(out.status.success()) << out.stderr_text;
  return out.stdout_text;
}

class GitWorktreeTest : public ::testing::Test {
 protected:
  // The identity is passed with -c because the environment disables global configuration, where a
  // user name and email would otherwise come from.
  void SetUp() override {
    repo_ = root_.path() / "app";
    fs::create_directories(repo_);
    git(repo_, {"-c", "init.defaultBranch=main", "init", "-q"});
    std::ofstream(repo_ / "README") << "hello\n";
    git(repo_, {"add", "README"});
    git(repo_, {"-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m",
                "init"});
  }

  ToolOutput call(const json::Value& args, const fs::path& workspace) {
    ToolContext ctx = ToolContext::create(workspace.string());
    auto r = run(tool_.execute(args, ctx));
    // A GeneralError becomes an exception so that tests compare only ToolOutput values; none of
    // these tests expects one.
    if (!r) throw std::runtime_error("tool error: " + r.error().message());
    return std::move(*r);
  }
  ToolOutput call(const json::Value& args) { return call(args, repo_); }

  std::size_t worktree_count() {
    // Counts worktrees through the tool's own list metadata.
    return call(obj({{"command", "list"}})).metadata.value()["count"].as_u64();
  }

  GitWorktreeTool tool_;
  TempDir root_{"gitwt"};
  fs::path repo_;
};

// A missing command, a non-string one and a misspelled key all get the same failure, which comes
// before the repository check.
TEST_F(GitWorktreeTest, CommandMustBeAString) {
  for (const json::Value& args : {obj({}), obj({{"command", 5}}), obj({{"cmd", "list"}})}) {
    EXPECT_EQ(call(args), ToolOutput::failure("command parameter is required"));
  }
}

// The repository check comes before dispatch. Even an unknown command ("prune") and create without
// a branch therefore get the same refusal here.
TEST_F(GitWorktreeTest, OutsideARepositoryEveryCommandIsRefused) {
  fs::path plain = root_.path() / "plain";
  fs::create_directories(plain);
  for (const char* command : {"list", "status", "prune", "create"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(obj({{"command", command}}), plain),
              ToolOutput::failure("Not a git repository: " + plain.string()));
  }
}

TEST_F(GitWorktreeTest, UnknownSubcommandIsNamed) {
  EXPECT_EQ(call(obj({{"command", "Create"}})),
            ToolOutput::failure("Unknown subcommand: Create. Use: create, list, remove, status"));
}

// A non-string branch counts as missing.
TEST_F(GitWorktreeTest, MissingArgumentsOfSubcommands) {
  EXPECT_EQ(call(obj({{"command", "create"}, {"branch", 1}})),
            ToolOutput::failure("branch parameter is required for create"));
  EXPECT_EQ(call(obj({{"command", "remove"}})),
            ToolOutput::failure("path parameter is required for remove"));
}

// Runs the whole cycle in one repository. It creates a worktree at the default path beside the
// repository, expects a two-entry listing and the main worktree's status, then a linked status
// with three untracked files, and ends with a forced removal.
TEST_F(GitWorktreeTest, CreateListStatusRemove) {
  // default_worktree_path places the worktree beside "app" as "app-feat".
  const std::string wt = (root_.path() / "app-feat").string();
  ToolOutput created = call(obj({{"command", "create"}, {"branch", "feat"}}));
  ASSERT_TRUE(created.success) << created.content;
  EXPECT_TRUE(created.content.starts_with("Created worktree at: " + wt + "\nBranch: feat\n"))
      << created.content;
  EXPECT_EQ(created.metadata, obj({{"branch", "feat"}, {"path", wt}}));
  EXPECT_TRUE(fs::exists(fs::path(wt) / "README"));

  EXPECT_EQ(call(obj({{"command", "list"}})),
            ToolOutput::ok("Worktrees (2):\n  " + repo_.string() + "  [main]\n  " + wt + "  [feat]")
                .with_metadata(obj({{"count", 2}})));

  ToolOutput main_status = call(obj({{"command", "status"}}));
  // The expected commit line is git's own log line with its trailing newline cut, matching the
  // trimmed text that status reports.
  const std::string head = git(repo_, {"log", "--oneline", "-1", "--no-decorate"});
  EXPECT_EQ(
      main_status,
      ToolOutput::ok("Workspace: " + repo_.string() + "\nBranch:    main\nCommit:    " +
                     head.substr(0, head.size() - 1) + "\nStatus:    clean\nWorktree:  no (main)")
          .with_metadata(obj({{"branch", "main"}, {"dirty_count", 0}, {"is_worktree", false}})));

  // Three new untracked files give three porcelain status lines, hence dirty_count 3.
  for (const char* name : {"a", "b", "c"}) std::ofstream(fs::path(wt) / name) << name;
  // With the worktree as workspace, its git directory lies under .git/worktrees, so status reports
  // it as linked.
  ToolOutput linked = call(obj({{"command", "status"}}), wt);
  EXPECT_TRUE(
      linked.content.ends_with("\nStatus:    3 uncommitted change(s)\nWorktree:  yes (linked)"))
      << linked.content;
  EXPECT_EQ(linked.metadata, obj({{"branch", "feat"}, {"dirty_count", 3}, {"is_worktree", true}}));

  // A dirty worktree goes only with force, and only the JSON value true counts.
  EXPECT_FALSE(
      call(obj({{"command", "remove"}, {"path", "../app-feat"}, {"force", "true"}})).success);
  // The relative path resolves against the workspace, the main repository, and so reaches the
  // sibling worktree. The boolean true adds --force, and a successful removal has empty content.
  EXPECT_EQ(call(obj({{"command", "remove"}, {"path", "../app-feat"}, {"force", true}})),
            ToolOutput::ok(""));
  EXPECT_FALSE(fs::exists(wt));
  // Only the main worktree remains.
  EXPECT_EQ(worktree_count(), 1u);
}

// A repository's own hooks and filters run as git's children: what they start, in a session of
// its own too, ends with the call.
TEST_F(GitWorktreeTest, WhatARepositorysHooksAndFiltersStartEndsWithTheCall) {
  // Each helper starts a setsid shell that writes its own pid and sleeps, then spins until the pid
  // file is non-empty. The pid therefore exists before the hook or filter returns.
  const fs::path hook_pid = root_.path() / "hook.pid";
  const fs::path filter_pid = root_.path() / "filter.pid";
  auto helper = [](const fs::path& pid_file) {
    // The pid file path is single-quoted for the outer shell and reaches the inner sh as $0.
    const std::string f = "'" + pid_file.string() + "'";
    return "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' " + f +
           " >/dev/null 2>&1 & while [ ! -s " + f + " ]; do :; done";
  };
  // post-checkout runs when worktree add checks out. The smudge filter runs on README as it is
  // written, and the trailing cat passes its content through unchanged.
  const fs::path hook = repo_ / ".git" / "hooks" / "post-checkout";
  std::ofstream(hook) << "#!/bin/sh\n" << helper(hook_pid) << "\n";
  fs::permissions(hook, fs::perms::owner_all);
  fs::create_directories(repo_ / ".git" / "info");
  std::ofstream(repo_ / ".git" / "info" / "attributes") << "README filter=keep\n";
  git(repo_, {"config", "filter.keep.smudge", helper(filter_pid) + "; cat"});

  ToolOutput created = call(obj({{"command", "create"}, {"branch", "feat"}}));
  ASSERT_TRUE(created.success) << created.content;
  for (const fs::path& pid_file : {hook_pid, filter_pid}) {
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0) << pid_file;
    // Polls until read_stat can no longer find the process or reports it as a zombie or dead.
    EXPECT_TRUE(proc::testing::eventually([pid] {
      char state = 0;
      int pgrp = 0;
      return !proc::testing::read_stat(pid, state, pgrp) || state == 'Z' || state == 'X';
    })) << pid_file;
    ::kill(pid, SIGKILL);  // only ever reached by a helper that was left behind
  }
}

// Asking for a new branch with an existing name fails inside git. The failure carries git's
// trimmed message and no metadata.
TEST_F(GitWorktreeTest, CreateOnAnExistingBranch) {
  git(repo_, {"branch", "side"});
  ToolOutput refused = call(obj({{"command", "create"}, {"branch", "side"}}));
  EXPECT_FALSE(refused.success);
  EXPECT_FALSE(refused.metadata.has_value());
  EXPECT_NE(refused.content.find("already exists"), std::string::npos) << refused.content;
  // run_git trims failure text, so no trailing newline remains.
  EXPECT_FALSE(refused.content.ends_with("\n"));

  // "new_branch" false checks the branch out; the path is joined, not normalised; no base.
  ToolOutput used = call(obj({{"command", "create"},
                              {"branch", "side"},
                              {"path", "../wt"},
                              {"new_branch", false},
                              {"base", "nosuch"}}));
  // The expected path is the unnormalised join, the same text that create reports.
  const std::string wt = (repo_ / "../wt").string();
  ASSERT_TRUE(used.success) << used.content;
  EXPECT_TRUE(used.content.starts_with("Created worktree at: " + wt + "\nBranch: side\n"));
  // HEAD in the new worktree is side. The existing branch was checked out and the unusable base
  // was ignored.
  EXPECT_EQ(git(root_.path() / "wt", {"rev-parse", "--abbrev-ref", "HEAD"}), "side\n");
}

// Each case is refused before git runs, so the branch victim still exists and no worktree is
// added.
TEST_F(GitWorktreeTest, ValuesStartingWithADashNeverBecomeOptions) {
  git(repo_, {"branch", "victim"});
  struct Case {
    json::Value args;
    std::string content;
  };
  for (const Case& c : {
           Case{obj({{"command", "create"}, {"branch", "--help"}}),
                "Invalid branch name: --help (it may not start with '-')"},
           // Would make git's own branch step run with "-D victim".
           Case{obj({{"command", "create"}, {"branch", "victim"}, {"base", "-D"}}),
                "Invalid base: -D (it may not start with '-')"},
           Case{obj({{"command", "create"}, {"branch", "-D"}, {"base", "victim"}}),
                "Invalid branch name: -D (it may not start with '-')"},
           Case{obj({{"command", "create"}, {"branch", "-f"}, {"new_branch", false}}),
                "Invalid branch name: -f (it may not start with '-')"},
       }) {
    SCOPED_TRACE(json::to_string(c.args));
    EXPECT_EQ(call(c.args), ToolOutput::failure(c.content));
  }
  // rev-parse --verify prints the ref only when it exists, so non-empty output shows that victim
  // was not deleted.
  EXPECT_EQ(git(repo_, {"rev-parse", "--verify", "-q", "refs/heads/victim"}).empty(), false);
  EXPECT_EQ(worktree_count(), 1u);

  // A path starting with "-" is a path, for create and for remove.
  ToolOutput created = call(obj({{"command", "create"}, {"branch", "dash"}, {"path", "-wt"}}));
  // Passed after "--", the path starting with '-' is created as a directory instead of being read
  // as an option.
  ASSERT_TRUE(created.success) << created.content;
  EXPECT_EQ(worktree_count(), 2u);
  // remove also places the path after "--".
  EXPECT_EQ(call(obj({{"command", "remove"}, {"path", "-wt"}})), ToolOutput::ok(""));
  EXPECT_EQ(worktree_count(), 1u);
}

// In a repository without commits, rev-parse HEAD and log fail. Their trimmed error text becomes
// the Branch and Commit lines, while the status call itself still succeeds.
TEST_F(GitWorktreeTest, StatusWithoutCommitsStillAnswers) {
  fs::path empty = root_.path() / "empty";
  fs::create_directories(empty);
  git(empty, {"-c", "init.defaultBranch=main", "init", "-q"});
  ToolOutput out = call(obj({{"command", "status"}}), empty);
  ASSERT_TRUE(out.success);
  EXPECT_NE(out.content.find("\nBranch:    fatal: "), std::string::npos) << out.content;
  EXPECT_NE(out.content.find("\nCommit:    fatal: "), std::string::npos) << out.content;
  EXPECT_EQ(out.metadata.value()["dirty_count"], json::Value(0));
}

// Covers a detached and a bare entry, CRLF lines, a branch name containing '/', a remote ref and
// extra lines that are ignored. It also covers inputs with no usable worktree line, all of which
// give "No worktrees found.".
TEST(WorktreeList, PorcelainIsFormatted) {
  struct Case {
    std::string porcelain;
    ToolOutput out;
  };
  const ToolOutput none = ToolOutput::ok("No worktrees found.");
  for (const Case& c : {
           Case{"worktree /r\nHEAD 1234\nbranch refs/heads/main\n\n"
                "worktree /r-x\nHEAD 5678\ndetached\n\nworktree /b\nbare\n",
                ToolOutput::ok(
                    "Worktrees (3):\n  /r  [main]\n  /r-x  [(detached HEAD)]\n  /b  (bare)")
                    .with_metadata(json::Value::object({{"count", 3}}))},
           Case{"worktree /r\r\nbranch refs/heads/a/b\r\nlocked\r\n\r\n"
                "worktree /s\nbranch refs/remotes/x\nprunable gone\n",
                ToolOutput::ok("Worktrees (2):\n  /r  [a/b]\n  /s")
                    .with_metadata(json::Value::object({{"count", 2}}))},
           Case{"", none},
           Case{"HEAD 1234\nbranch refs/heads/main\n", none},
           Case{"worktree \nbranch refs/heads/main\n", none},
           Case{"worktree", none},
       }) {
    SCOPED_TRACE(c.porcelain);
    EXPECT_EQ(worktree_list_output(c.porcelain), c.out);
  }
}

// Covers a trailing slash, a trailing ".", a ".." or root last component that falls back to
// "repo", a relative workspace, a branch containing '/', and an empty branch.
TEST(WorktreeDefaultPath, BesideTheWorkspace) {
  struct Case {
    const char* workspace;
    const char* branch;
    const char* path;
  };
  for (const Case& c : {
           Case{"/src/app", "feat", "/src/app-feat"},
           Case{"/src/app", "feature/test", "/src/app-feature/test"},
           Case{"/src/app/", "x", "/src/app-x"},
           Case{"/src/app/.", "x", "/src/app-x"},
           Case{"/src/..", "x", "/src/repo-x"},
           Case{"/", "x", "/repo-x"},
           Case{"app", "x", "app-x"},
           Case{"/src/app", "", "/src/app-"},
       }) {
    SCOPED_TRACE(c.workspace);
    EXPECT_EQ(default_worktree_path(c.workspace, c.branch), fs::path(c.path));
  }
}

// A stand-in git on PATH, so every outcome of the runner can be shown.
class FakeGit : public ::testing::Test {
 protected:
  // The script directory goes first on PATH so that "git" resolves to it; TearDown restores the
  // saved PATH.
  void SetUp() override {
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Writes the body into an executable shell script named git, replacing any earlier one.
  void script(const std::string& body) {
    fs::path git = bin_.path() / "git";
    std::ofstream(git) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(git, fs::perms::owner_all);
  }

  TempDir bin_{"fakegit"};
  std::string old_path_;
};

// Each body runs with the arguments worktree, --, "a b" and -x. The cases show success
// concatenating both streams, stderr preferred over stdout on failure, and stdout used when stderr
// is empty. They also show blank stderr winning and trimming to empty, lossy decoding, death by
// signal as a failure, and arguments arriving unsplit.
TEST_F(FakeGit, RunnerOutcomes) {
  struct Case {
    const char* body;
    ToolOutput out;
  };
  for (const Case& c : {
           Case{"printf '/r/.git\\n'", ToolOutput::ok("/r/.git\n")},
           Case{"printf 'out\\n'; printf 'Preparing\\n' >&2", ToolOutput::ok("out\nPreparing\n")},
           Case{"echo ignored; printf 'fatal: bad\\n' >&2; exit 128",
                ToolOutput::failure("fatal: bad")},
           Case{"printf '\\n\\n  message \\n\\n'; exit 1", ToolOutput::failure("message")},
           Case{"echo lost; printf '  \\n' >&2; exit 1", ToolOutput::failure("")},
           Case{"printf 'a\\377b'", ToolOutput::ok("a\uFFFDb")},
           Case{"kill -9 $$", ToolOutput::failure("")},
           // Arguments arrive as separate words, untouched by any shell.
           Case{"for a in \"$@\"; do printf '<%s>' \"$a\"; done",
                ToolOutput::ok("<worktree><--><a b><-x>")},
       }) {
    SCOPED_TRACE(c.body);
    script(c.body);
    auto r = run(run_git(bin_.path(), {"worktree", "--", "a b", "-x"}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.out);
  }
}

// With PATH holding no git, run_git reports the spawn error. execute turns the same failure into
// "Not a git repository", because is_git_repository treats a failed spawn as false.
TEST_F(FakeGit, WithoutGitNothingIsARepository) {
  ::setenv("PATH", bin_.path().c_str(), 1);  // holds no git
  auto r = run(run_git(bin_.path(), {"status"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to execute git: No such file or directory (os error 2)");

  GitWorktreeTool tool;
  ToolContext ctx = ToolContext::create(bin_.path().string());
  const json::Value args = obj({{"command", "list"}});
  EXPECT_EQ(run(tool.execute(args, ctx)).value(),
            ToolOutput::failure("Not a git repository: " + bin_.path().string()));
}

// The expected JSON shows that tool_schema adds type object, required and additionalProperties
// false. It also shows that keys come out sorted whatever their insertion order.
TEST(GitWorktreeSchema, NameDescriptionAndParameters) {
  GitWorktreeTool tool;
  EXPECT_EQ(tool.name(), "git_worktree");
  EXPECT_EQ(tool.description(),
            "Manage git worktrees for isolated parallel work. Subcommands: create (new worktree "
            "on a branch), list (show all worktrees), remove (delete a worktree), status (show "
            "current worktree info).");
  EXPECT_EQ(
      json::to_string(tool.parameters()),
      R"({"additionalProperties":false,"examples":[{"command":"list"},{"base":"HEAD","branch":)"
      R"("feature/test","command":"create","new_branch":true,"path":"../repo-feature-test"},)"
      R"({"command":"remove","force":true,"path":"../repo-feature-test"}],"properties":{"base":)"
      R"({"description":"Optional. Base ref for a new branch when command='create'. Default: )"
      R"(HEAD.","type":"string"},"branch":{"description":"Branch name. Required only when )"
      R"(command='create'.","type":"string"},"command":{"description":"Required. Subcommand )"
      R"(to execute. Use exactly one of: create, list, remove, status.","enum":["create",)"
      R"("list","remove","status"],"type":"string"},"force":{"description":"Optional. Force )"
      R"(remove even if dirty when command='remove'.","type":"boolean"},"new_branch":)"
      R"({"description":"Optional. Create a new branch when command='create'. Default: )"
      R"(true.","type":"boolean"},"path":{"description":"Worktree path. Used for create and )"
      R"(remove.","type":"string"}},"required":["command"],"type":"object"})");
}

// A working directory that does not exist makes spawning fail, reported with the same prefix and
// message as a missing git.
TEST(RunGit, MissingDirectoryIsAnError) {
  auto r = run(run_git("/no/such/ovrin/dir", {"status"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to execute git: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ovrin::code

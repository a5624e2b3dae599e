// The file and search tools keep to the workspace: paths holding NUL, links out of it, and
// links swapped in while a call runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/permissions/permission.hpp"
#include "core/tools/builtin/files_test_support.hpp"
#include "core/tools/executor.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

class ContainmentTest : public testing::FileToolTest {
 protected:
  std::shared_ptr<ToolExecutor> executor(PermissionCheckerHandle guard = nullptr) const {
    ToolExecutorOptions options;
    options.guard_policy = std::move(guard);
    return ToolExecutor::create(ws().string(), std::move(options));
  }

  // The output of a model's call (boundary checked), or "error: " and the error.
  static std::string run_checked(const ToolExecutor& e, const std::string& name,
                                 const json::Value& args, const ToolContext& ctx) {
    auto r = rt::testing::run(e.execute_with_context(name, args, ctx));
    return r ? r->output : "error: " + r.error().message();
  }
  // The output of the tool itself, with no check before it.
  std::string run_tool(const ToolExecutor& e, const std::string& name,
                       const json::Value& args) const {
    ToolHandle tool = e.registry()->get(name);
    EXPECT_TRUE(tool) << name;
    return tool ? call_with(*tool, args).content : std::string();
  }
};

TEST_F(ContainmentTest, PathsHoldingNulAreRefusedWholeBeforeAnyRule) {
  put(".env", "KEY=secret");
  put("notes.md", "notes");
  fs::create_directories(ws() / "sub");
  auto guard = make_permission_checker(
      PermissionPolicy::permissive().with_deny("Write(.env)").with_deny("Read(.env)"), ws());
  auto e = executor(guard);
  const std::string nul_read =
      "Failed to resolve path: Failed to resolve path: file name contained an unexpected NUL byte";
  const std::string w = ws().string();
  struct Case {
    std::string name;
    json::Value args;
    std::string expected;
  };
  const std::string env_x(".env\0x", 6), env_0(".env\0", 5);
  const std::string notes("notes.md\0.bak", 13);
  const Case cases[] = {
      {"write", json::Value::object({{"file_path", env_x}, {"content", "pwned"}}),
       "Failed to resolve path: Invalid path or parent directory doesn't exist: " + env_x},
      {"write", json::Value::object({{"file_path", notes}, {"content", "pwned"}}),
       "Failed to resolve path: Invalid path or parent directory doesn't exist: " + notes},
      {"read", json::Value::object({{"file_path", env_0}}), nul_read},
      {"edit", json::Value::object({{"file_path", notes}, {"old_string", "notes"},
                                    {"new_string", "pwned"}}),
       nul_read},
      {"patch", json::Value::object({{"file_path", notes}, {"diff", "@@ -1 +1 @@\n-notes\n+x"}}),
       nul_read},
      {"ls", json::Value::object({{"path", std::string("sub\0x", 5)}}),
       "Directory not found: " + w + "/" + std::string("sub\0x", 5)},
      {"grep", json::Value::object({{"pattern", "KEY"}, {"path", env_0}}),
       "Workspace boundary check failed: cannot resolve path '" + env_0 + "' for tool 'grep'"},
      {"grep", json::Value::object({{"pattern", "KEY"}, {"glob", std::string("*\0/..", 5)}}),
       "Workspace boundary check failed: cannot resolve path '" + std::string("*\0/..", 5) +
           "' for tool 'grep'"},
      {"glob", json::Value::object({{"pattern", std::string("*\0/../*", 7)}}),
       "Workspace boundary check failed: cannot resolve path '" + std::string("*\0/../*", 7) +
           "' for tool 'glob'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_checked(*e, c.name, c.args, ctx_), c.expected) << c.name;
    auto direct = rt::testing::run(e->execute(c.name, c.args));
    EXPECT_EQ(direct ? direct->output : direct.error().message(), c.expected) << c.name;
    EXPECT_EQ(run_tool(*e, c.name, c.args), c.expected) << c.name;
  }
  EXPECT_EQ(slurp(ws() / ".env"), "KEY=secret");
  EXPECT_EQ(slurp(ws() / "notes.md"), "notes");
  // The rules still hold for the path without the NUL.
  auto denied = rt::testing::run(e->execute_with_context(
      "write", json::Value::object({{"file_path", ".env"}, {"content", "x"}}), ctx_));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(),
            "Defense-in-depth: Tool 'write' is blocked by guard permission policy");
}

// A deny rule holds the file a path reaches the way the tool opens it: a path longer than the
// system's limit that climbs back to a link, a folder a write would make and climb back over,
// a link whose target passes such a folder.
TEST_F(ContainmentTest, DenyRulesHoldWhereTheToolOpens) {
  put(".env", "KEY=secret");
  fs::create_directories(ws() / "sub");
  fs::create_symlink(".env", ws() / "lnk");
  fs::create_symlink("gone/../.env", ws() / "via");
  std::string long_path = "sub/";
  for (int i = 0; i < 800; ++i) long_path += "../sub/";
  long_path += "../lnk";
  ASSERT_EQ(long_path.size(), 5610u);
  auto e = executor(make_permission_checker(PermissionPolicy::permissive()
                                                .with_deny("Read(.env)")
                                                .with_deny("Edit(.env)")
                                                .with_deny("Patch(.env)")
                                                .with_deny("Write(.env)"),
                                            ws()));
  struct Case {
    std::string name;
    json::Value args;
  };
  const Case cases[] = {
      {"read", json::Value::object({{"file_path", long_path}})},
      {"edit", json::Value::object(
                   {{"file_path", long_path}, {"old_string", "secret"}, {"new_string", "pwned"}})},
      {"patch", json::Value::object(
                    {{"file_path", long_path}, {"diff", "@@ -1 +1 @@\n-KEY=secret\n+pwned"}})},
      {"write", json::Value::object({{"file_path", "nonexist/../lnk"}, {"content", "pwned"}})},
      {"write", json::Value::object({{"file_path", "via"}, {"content", "pwned"}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_checked(*e, c.name, c.args, ctx_),
              "error: Defense-in-depth: Tool '" + c.name + "' is blocked by guard permission policy")
        << c.name << " " << c.args.get("file_path")->as_string().substr(0, 40);
  }
  EXPECT_EQ(slurp(ws() / ".env"), "KEY=secret");
  EXPECT_FALSE(fs::exists(ws() / "nonexist"));
  // Unchecked, the tools do reach the file.
  EXPECT_EQ(run_tool(*e, "read", cases[0].args), "     1\tKEY=secret\n");
}

TEST_F(ContainmentTest, LinkedFoldersOutsideAreNeverEntered) {
  put("sub/inner.txt", "needle inside");
  std::ofstream(outside() / "passwd") << "needle outside";
  fs::create_directory_symlink(outside(), ws() / "out");
  fs::create_directory_symlink("sub", ws() / "in");
  auto e = executor();
  const std::string w = ws().string();
  struct Case {
    std::string name;
    json::Value args;
    std::string expected;  // from the tool itself; a model's call is refused before it
  };
  const Case cases[] = {
      {"glob", json::Value::object({{"pattern", "**/*"}}),
       "in\nin/inner.txt\nout\nsub\nsub/inner.txt\n\n5 file(s) found"},
      {"glob", json::Value::object({{"pattern", "*"}, {"path", "out"}}),
       "No files found matching pattern: *"},
      {"glob", json::Value::object({{"pattern", "out/*"}}),
       "Workspace boundary violation: tool 'glob' pattern 'out/*' escapes workspace '" + w + "'"},
      {"grep", json::Value::object({{"pattern", "needle"}}),
       ">sub/inner.txt:1: needle inside\n\n1 match(es) in 1 file(s)"},
      {"grep", json::Value::object({{"pattern", "needle"}, {"path", "out"}}),
       "No matches found for pattern: needle"},
      {"grep", json::Value::object({{"pattern", "needle"}, {"path", "out/passwd"}}),
       "No matches found for pattern: needle"},
      {"ls", json::Value::object({{"path", "out"}}),
       "Failed to read directory " + w + "/out: Invalid cross-device link (os error 18)"},
      {"read", json::Value::object({{"file_path", "out/passwd"}}),
       "Failed to resolve path: Path escapes workspace: out/passwd"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_tool(*e, c.name, c.args), c.expected) << c.name;
  // A link that stays inside keeps working for every tool.
  EXPECT_EQ(run_checked(*e, "grep", json::Value::object({{"pattern", "needle"}, {"path", "in"}}),
                        ctx_),
            ">in/inner.txt:1: needle inside\n\n1 match(es) in 1 file(s)");
  EXPECT_EQ(run_checked(*e, "read", json::Value::object({{"file_path", "in/inner.txt"}}), ctx_),
            "     1\tneedle inside\n");
  EXPECT_NE(run_checked(*e, "ls", json::Value::object({{"path", "in"}}), ctx_).find("inner.txt"),
            std::string::npos);
}

// The workspace folder itself replaced by a link to an outside folder after the session began:
// paths are judged against where the workspace was, so nothing outside is read.
TEST_F(ContainmentTest, WorkspaceReplacedByALinkLeadsNowhereOutside) {
  put("notes.txt", "inside");
  std::ofstream(outside() / "notes.txt") << "outside";
  auto e = executor();
  const json::Value args = json::Value::object({{"file_path", "notes.txt"}});
  EXPECT_EQ(run_checked(*e, "read", args, ctx_), "     1\tinside\n");
  const fs::path moved = ws().string() + ".moved";
  fs::rename(ws(), moved);
  fs::create_directory_symlink(outside(), ws());
  EXPECT_EQ(run_checked(*e, "read", args, ctx_).find("outside"), std::string::npos);
  fs::remove(ws());
  fs::rename(moved, ws());
  EXPECT_EQ(run_checked(*e, "read", args, ctx_), "     1\tinside\n");
}

// Swaps, until told to stop, a workspace file for a link to an outside file and a workspace
// folder for a link to an outside folder, and back, as a hostile local process could.
class Swapper {
 public:
  Swapper(fs::path ws, fs::path outside) : ws_(std::move(ws)), out_(std::move(outside)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  int rounds() const { return rounds_; }

 private:
  // Each swap exchanges two names in one step, so the name is never missing.
  void run() {
    const fs::path file = ws_ / "a.txt", file_link = ws_ / ".a-link";
    const fs::path dir = ws_ / "sub", dir_link = ws_ / ".sub-link";
    ::symlink((out_ / "secret.txt").c_str(), file_link.c_str());
    ::symlink(out_.c_str(), dir_link.c_str());
    auto exchange = [](const fs::path& a, const fs::path& b) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    };
    while (!stop_) {
      exchange(file, file_link);
      exchange(dir, dir_link);
      std::this_thread::yield();
      exchange(file, file_link);
      exchange(dir, dir_link);
      ++rounds_;
    }
  }

  fs::path ws_, out_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST_F(ContainmentTest, LinksSwappedInDuringCallsNeverReachOutside) {
  put("a.txt", "inside");
  put("sub/r.txt", "inside");
  std::ofstream(outside() / "secret.txt") << "SECRET";
  std::ofstream(outside() / "r.txt") << "SECRET";
  auto e = executor();
  const json::Value calls[] = {
      json::Value::object({{"file_path", "a.txt"}}),
      json::Value::object({{"file_path", "sub/r.txt"}}),
      json::Value::object({{"file_path", "a.txt"}, {"content", "inside"}}),
      json::Value::object({{"file_path", "sub/f.txt"}, {"content", "written"}}),
      json::Value::object({{"file_path", "sub/new/g.txt"}, {"content", "written"}}),
      json::Value::object({{"file_path", "a.txt"}, {"old_string", "inside"},
                           {"new_string", "inside"}}),
      json::Value::object({{"pattern", "SEC.ET"}, {"path", "sub"}}),
      json::Value::object({{"pattern", "SEC.ET"}}),
      json::Value::object({{"pattern", "sub/*"}}),
      json::Value::object({{"path", "sub"}}),
  };
  const char* names[] = {"read", "read", "write", "write", "write",
                         "edit", "grep", "grep", "glob", "ls"};
  int runs = 0;
  {
    Swapper swapper(ws(), outside());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline || swapper.rounds() < 50) {
      for (std::size_t i = 0; i < std::size(calls); ++i) {
        const std::string out = run_checked(*e, names[i], calls[i], ctx_);
        ASSERT_EQ(out.find("SECRET"), std::string::npos) << names[i] << ": " << out;
        ASSERT_EQ(out.find("secret.txt"), std::string::npos) << names[i] << ": " << out;
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 0);
  EXPECT_EQ(slurp(outside() / "secret.txt"), "SECRET");
  EXPECT_EQ(slurp(outside() / "r.txt"), "SECRET");
  EXPECT_FALSE(fs::exists(outside() / "f.txt"));
  EXPECT_FALSE(fs::exists(outside() / "new"));
  std::size_t outside_entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside())) ++outside_entries;
  EXPECT_EQ(outside_entries, 2u);
}

}  // namespace
}  // namespace ovrin::code

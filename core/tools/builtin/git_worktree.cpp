/*
 * Implements the git_worktree tool by running the external git program for each subcommand.
 * execute first confirms that the workspace is a repository with a silent git rev-parse. It then
 * dispatches on the command string to create, list, remove or status, each of which builds an
 * argument vector and runs it through run_git. A non-zero git exit becomes a failed ToolOutput
 * carrying git's message; only a failure to start, read or await git becomes a GeneralError. list
 * reformats porcelain output in worktree_list_output, and create falls back to
 * default_worktree_path when no path is given.
 */
#include "core/tools/builtin/git_worktree.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/schema.hpp"
#include "platform/proc/run.hpp"
#include "platform/proc/spawn.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

// Paths are shown as lossily decoded UTF-8, so names with invalid bytes still give valid text in
// content and metadata.
std::string display(const fs::path& p) { return text::decode_utf8_lossy(p.string()); }

// Lines cut at line feeds, a carriage return before one dropped; a final line feed makes no
// empty last line.
std::vector<std::string_view> split_lines(std::string_view s) {
  // Example: "a\r\nb\n" gives ["a", "b"], and "a\n\nb" gives ["a", "", "b"], keeping the empty
  // middle line.
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // Only a carriage return directly before a found line feed is stripped. An unterminated last
    // line such as "x\r" keeps its "\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    // With no line feed left the last piece is already stored. Otherwise the loop resumes after
    // the line feed, and an empty remainder ends it without adding an empty line.
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

// A missing key gives nullopt, so the callers' value_or defaults apply. A present key gives
// whatever get_bool yields; the remove test shows that the string "true" does not count as true.
std::optional<bool> bool_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.get(key);
  return v != nullptr ? v->get_bool() : std::nullopt;
}

// git's own check of the workspace; its output is of no interest.
rt::Task<bool> is_git_repository(const fs::path& workspace) {
  // Only the exit status is used. All three streams are null, so nothing is read and no prompt can
  // wait for input.
  proc::Command cmd("git", {"rev-parse", "--git-dir"});
  cmd.cwd = workspace.string();
  cmd.stdin_mode = proc::Stdio::null;
  cmd.stdout_mode = proc::Stdio::null;
  cmd.stderr_mode = proc::Stdio::null;
  cmd.reap_descendants = true;
  auto child = proc::spawn(cmd);
  // A git that cannot be started makes every workspace count as not a repository. execute then
  // reports "Not a git repository" rather than a run error.
  if (!child) co_return false;
  auto status = co_await (*child)->wait();
  // status is checked before success(), so a failed wait also yields false.
  co_return status && status->success();
}

// Git refuses such names too, but only after handing them to the branch command it runs itself,
// which takes them as options ("-D" deletes a branch).
bool looks_like_option(std::string_view value) { return !value.empty() && value.front() == '-'; }

// Reads branch (required), new_branch (default true), base (default "HEAD") and path. A branch
// starting with '-' is refused before any git run, as is a base starting with '-' when a new
// branch is being made.
rt::Task<Result<ToolOutput, GeneralError>> create_worktree(const json::Value& args,
                                                           const fs::path& workspace) {
  const std::string* branch_arg = string_arg(args, "branch");
  if (branch_arg == nullptr)
    co_return ToolOutput::failure("branch parameter is required for create");
  const std::string branch = *branch_arg;
  const bool new_branch = bool_arg(args, "new_branch").value_or(true);
  const std::string* base_arg = string_arg(args, "base");
  const std::string base = base_arg != nullptr ? *base_arg : "HEAD";
  if (looks_like_option(branch)) {
    co_return ToolOutput::failure("Invalid branch name: " + branch +
                                  " (it may not start with '-')");
  }
  // base reaches git only when a new branch is created. With new_branch false it is neither
  // checked nor used, which is why the test's "nosuch" base still succeeds.
  if (new_branch && looks_like_option(base)) {
    co_return ToolOutput::failure("Invalid base: " + base + " (it may not start with '-')");
  }
  const std::string* path_arg = string_arg(args, "path");
  // A given path is joined to the workspace without normalising, so "../wt" stays
  // "<workspace>/../wt". An absolute path replaces the workspace, as path joining does.
  const fs::path path =
      path_arg != nullptr ? workspace / *path_arg : default_worktree_path(workspace, branch);
  const std::string path_text = display(path);

  std::vector<std::string> git_args;
  if (new_branch) {
    // "--" ends option parsing, so path_text is a positional even if it starts with '-'. branch is
    // the value of -b, and base is the positional after the path.
    git_args = {"worktree", "add", "-b", branch, "--", path_text, base};
  } else {
    // Without -b, git checks out the existing branch named by the last positional.
    git_args = {"worktree", "add", "--", path_text, branch};
  }
  auto ran = co_await run_git(workspace, std::move(git_args));
  // Only a failure to run git aborts with an error. A non-zero exit returns git's failed output
  // unchanged, with no metadata.
  if (!ran) co_return unexpected(std::move(ran).error());
  if (!ran->success) co_return std::move(*ran);
  // Example: branch "feat" in workspace /src/app with no path gives "Created worktree at:
  // /src/app-feat\nBranch: feat\n" followed by git's combined output.
  co_return ToolOutput::ok(
      fmt::format("Created worktree at: {}\nBranch: {}\n{}", path_text, branch, ran->content))
      .with_metadata(json::Value::object({{"path", path_text}, {"branch", branch}}));
}

// A failed list run is returned untouched; successful output is reformatted by
// worktree_list_output.
rt::Task<Result<ToolOutput, GeneralError>> list_worktree(const fs::path& workspace) {
  std::vector<std::string> git_args{"worktree", "list", "--porcelain"};
  auto ran = co_await run_git(workspace, std::move(git_args));
  if (!ran) co_return unexpected(std::move(ran).error());
  if (!ran->success) co_return std::move(*ran);
  co_return worktree_list_output(ran->content);
}

// path is required. force adds --force only for the JSON boolean true, and "--" keeps a path such
// as "-wt" from being read as an option.
rt::Task<Result<ToolOutput, GeneralError>> remove_worktree(const json::Value& args,
                                                           const fs::path& workspace) {
  const std::string* path_arg = string_arg(args, "path");
  if (path_arg == nullptr) co_return ToolOutput::failure("path parameter is required for remove");
  std::vector<std::string> git_args{"worktree", "remove"};
  if (bool_arg(args, "force").value_or(false)) git_args.emplace_back("--force");
  git_args.emplace_back("--");
  git_args.push_back(*path_arg);  // relative paths are git's to resolve, against the workspace
  co_return co_await run_git(workspace, std::move(git_args));
}

rt::Task<Result<ToolOutput, GeneralError>> status_worktree(const fs::path& workspace) {
  // Each run's text counts whether git succeeded or not: a repository without commits still
  // gets an answer, its lines carrying git's messages.
  std::vector<std::string> branch_args{"rev-parse", "--abbrev-ref", "HEAD"};
  // The four runs happen one after another, and only a failure to run one of them ends the call
  // early.
  auto branch_run = co_await run_git(workspace, std::move(branch_args));
  if (!branch_run) co_return unexpected(std::move(branch_run).error());
  std::vector<std::string> dir_args{"rev-parse", "--git-dir"};
  auto dir_run = co_await run_git(workspace, std::move(dir_args));
  if (!dir_run) co_return unexpected(std::move(dir_run).error());
  std::vector<std::string> log_args{"log", "--oneline", "-1", "--no-decorate"};
  auto log_run = co_await run_git(workspace, std::move(log_args));
  if (!log_run) co_return unexpected(std::move(log_run).error());
  std::vector<std::string> status_args{"status", "--porcelain", "--short"};
  auto status_run = co_await run_git(workspace, std::move(status_args));
  if (!status_run) co_return unexpected(std::move(status_run).error());

  const std::string branch(text::trim(branch_run->content));
  // The workspace counts as a linked worktree when git's directory lies under ".git/worktrees";
  // the main worktree's git directory does not.
  const bool linked = text::trim(dir_run->content).find(".git/worktrees") != std::string::npos;
  const std::string commit(text::trim(log_run->content));
  uint64_t dirty = 0;
  // Each non-empty porcelain status line counts as one change, so three untracked files report 3.
  for (std::string_view line : split_lines(status_run->content)) {
    if (!line.empty()) ++dirty;
  }
  // Example: a count of 3 gives "3 uncommitted change(s)", and 0 gives "clean". The dirty_count
  // metadata carries the same number.
  const std::string state = dirty > 0 ? fmt::format("{} uncommitted change(s)", dirty) : "clean";
  co_return ToolOutput::ok(
      fmt::format("Workspace: {}\nBranch:    {}\nCommit:    {}\nStatus:    {}\nWorktree:  {}",
                  display(workspace), branch, commit, state, linked ? "yes (linked)" : "no (main)"))
      .with_metadata(json::Value::object(
          {{"branch", branch}, {"is_worktree", linked}, {"dirty_count", dirty}}));
}

}  // namespace

rt::Task<Result<ToolOutput, GeneralError>> run_git(fs::path dir, std::vector<std::string> args) {
  proc::Command cmd("git", std::move(args));
  cmd.cwd = dir.string();
  cmd.stdin_mode = proc::Stdio::null;
  cmd.stdout_mode = proc::Stdio::pipe;
  cmd.stderr_mode = proc::Stdio::pipe;
  cmd.reap_descendants = true;  // a repository's hooks and filters are its programs
  auto child = proc::spawn(cmd);
  if (!child) {
    co_return unexpected(GeneralError("Failed to execute git: " + child.error().message()));
  }
  auto out = co_await proc::output(**child);
  if (!out) co_return unexpected(GeneralError("Failed to execute git: " + out.error().message()));
  // Success keeps both streams untrimmed, so progress that git writes to stderr while succeeding
  // stays in the content.
  if (out->status.success()) co_return ToolOutput::ok(out->stdout_text + out->stderr_text);
  // Emptiness is judged before trimming: stderr holding only blanks still wins.
  const std::string& chosen = out->stderr_text.empty() ? out->stdout_text : out->stderr_text;
  // A git killed by a signal without writing anything yields a failure with empty content.
  co_return ToolOutput::failure(std::string(text::trim(chosen)));
}

// Example: "/src/app/" yields the parts "/", "src", "app", giving the name "app" and the parent
// "/src", so the result is "/src/app-x".
fs::path default_worktree_path(const fs::path& workspace, std::string_view branch) {
  // The workspace's components as the OS sees them: no empty trailing component, no "." but a
  // leading one.
  std::vector<fs::path> parts;
  // Iterating a path yields the root, each name, and an empty element for a trailing separator. A
  // "." after the first part adds nothing and is dropped.
  for (const fs::path& part : workspace) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  // "/src/app/." keeps "app" as its name. "/src/.." ends in ".." and "/" ends in its root, so both
  // fall back to "repo".
  const bool has_name = !parts.empty() && parts.back() != "." && parts.back() != ".." &&
                        parts.back() != parts.back().root_path();
  const std::string repo = has_name ? display(parts.back()) : "repo";
  // The branch is inserted verbatim. "feature/test" therefore makes a nested "app-feature/test",
  // and an empty branch leaves a trailing '-'.
  const fs::path dir_name = fmt::format("{}-{}", repo, branch);
  const bool has_parent = !parts.empty() && parts.back() != parts.back().root_path();
  // A workspace that is only a root, or is empty, has no parent to sit beside, so the directory
  // goes inside it: "/" gives "/repo-x".
  if (!has_parent) return workspace / dir_name;
  fs::path parent;
  // Every part except the last is rejoined. "/src/.." yields the parent "/src", while "app" yields
  // an empty parent and the relative result "app-x".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent / dir_name;
}

// Each "worktree " line flushes the previous entry and starts a new one. branch, bare and detached
// lines fill in the current entry; other lines such as HEAD, locked or prunable are ignored.
ToolOutput worktree_list_output(std::string_view porcelain) {
  struct Entry {
    std::string path;
    std::string branch;
    bool bare = false;
  };
  std::vector<std::string> formatted;
  Entry current;
  auto flush = [&] {
    // An entry without a path is never shown. That covers lines before any "worktree " line and a
    // "worktree " line with nothing after it.
    if (current.path.empty()) return;
    // bare wins over any branch. A detached entry shows "(detached HEAD)" through its branch
    // field, and a path with neither is shown alone.
    if (current.bare) {
      formatted.push_back(fmt::format("  {}  (bare)", current.path));
    } else if (!current.branch.empty()) {
      formatted.push_back(fmt::format("  {}  [{}]", current.path, current.branch));
    } else {
      formatted.push_back(fmt::format("  {}", current.path));
    }
  };
  constexpr std::string_view kWorktree = "worktree ";
  // Only local branches match. A "branch refs/remotes/..." line leaves the entry without a branch.
  constexpr std::string_view kBranch = "branch refs/heads/";
  // split_lines strips CRLF, so porcelain text with carriage returns parses the same way.
  for (std::string_view line : split_lines(porcelain)) {
    if (line.starts_with(kWorktree)) {
      flush();
      current = Entry{std::string(line.substr(kWorktree.size())), {}, false};
    } else if (line.starts_with(kBranch)) {
      current.branch = std::string(line.substr(kBranch.size()));
    } else if (line == "bare") {
      current.bare = true;
    } else if (line == "detached") {
      current.branch = "(detached HEAD)";
    }
  }
  // The last entry has no later "worktree " line to flush it, so it is flushed here.
  flush();
  if (formatted.empty()) return ToolOutput::ok("No worktrees found.");
  std::string joined;
  for (std::size_t i = 0; i < formatted.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += formatted[i];
  }
  // Example: three entries give "Worktrees (3):", then one indented line for each entry, with
  // metadata count 3.
  const uint64_t count = formatted.size();
  return ToolOutput::ok(fmt::format("Worktrees ({}):\n{}", count, joined))
      .with_metadata(json::Value::object({{"count", count}}));
}

std::string GitWorktreeTool::name() const { return "git_worktree"; }

std::string GitWorktreeTool::description() const {
  return "Manage git worktrees for isolated parallel work. Subcommands: create (new worktree on a "
         "branch), list (show all worktrees), remove (delete a worktree), status (show current "
         "worktree info).";
}

// command is the only required property. The enum only guides callers, because execute checks the
// string itself and names unknown values.
json::Value GitWorktreeTool::parameters() const {
  json::Value command = schema_property(
      "string",
      "Required. Subcommand to execute. Use exactly one of: create, list, remove, status.");
  command.insert("enum", json::Value::array({"create", "list", "remove", "status"}));
  return tool_schema(
      {
          {"command", std::move(command)},
          {"branch",
           schema_property("string", "Branch name. Required only when command='create'.")},
          {"path", schema_property("string", "Worktree path. Used for create and remove.")},
          {"new_branch",
           schema_property("boolean",
                           "Optional. Create a new branch when command='create'. Default: true.")},
          {"base",
           schema_property(
               "string",
               "Optional. Base ref for a new branch when command='create'. Default: HEAD.")},
          {"force", schema_property("boolean",
                                    "Optional. Force remove even if dirty when command='remove'.")},
      },
      {"command"},
      {
          json::Value::object({{"command", "list"}}),
          json::Value::object({{"command", "create"},
                               {"branch", "feature/test"},
                               {"path", "../repo-feature-test"},
                               {"new_branch", true},
                               {"base", "HEAD"}}),
          json::Value::object(
              {{"command", "remove"}, {"path", "../repo-feature-test"}, {"force", true}}),
      });
}

// The order of checks decides the answer. A missing command is reported before the repository
// check, and the repository check runs before dispatch. An unknown subcommand outside a repository
// therefore gets "Not a git repository".
rt::Task<Result<ToolOutput, GeneralError>> GitWorktreeTool::execute(const json::Value& args,
                                                                    const ToolContext& ctx) const {
  const std::string* command_arg = string_arg(args, "command");
  if (command_arg == nullptr) co_return ToolOutput::failure("command parameter is required");
  const std::string command = *command_arg;
  const fs::path workspace = ctx.workspace;
  if (!co_await is_git_repository(workspace)) {
    co_return ToolOutput::failure("Not a git repository: " + display(workspace));
  }
  // Subcommand names match exactly and case-sensitively, so "Create" is unknown.
  if (command == "create") co_return co_await create_worktree(args, workspace);
  if (command == "list") co_return co_await list_worktree(workspace);
  if (command == "remove") co_return co_await remove_worktree(args, workspace);
  if (command == "status") co_return co_await status_worktree(workspace);
  co_return ToolOutput::failure("Unknown subcommand: " + command +
                                ". Use: create, list, remove, status");
}

}  // namespace ovrin::code

/*
 * Runs each tool call through a fixed sequence of steps. A path argument containing a NUL is
 * refused first. Next come the guard policy and, only for calls that bring their own context, the
 * workspace boundary. The call is then logged, its file is snapshotted when the tool changes
 * files, and the call goes to the registry, whose result is tagged and logged. The boundary check
 * resolves a path the way the kernel would reach it, following links even in the part that does
 * not exist yet. For glob patterns it first computes the highest directory the pattern can climb
 * to. create() builds the registry, adds the built-ins when no shared set is given, and registers
 * a batch tool holding the same registry and guard policy.
 */
#include "core/tools/executor.hpp"

#include <fcntl.h>

#include <system_error>
#include <utility>
#include <vector>

#include "core/tools/builtin/batch.hpp"
#include "core/tools/builtin/builtin_set.hpp"
#include "platform/base/io_error.hpp"
#include "platform/fs/dir_reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace fs = std::filesystem;

namespace {

// Every log line here uses this target; the tests filter captured events on the same string.
constexpr std::string_view kTarget = "ovrin_code_core::tools";
// Symbolic links followed while judging one path, as the kernel's own limit.
constexpr int kMaxSymlinkHops = 40;

// The tools whose calls get a snapshot of their file before running.
bool is_file_changing(std::string_view name) {
  return name == "write" || name == "edit" || name == "patch";
}

// Null when the key is missing or its value is not a JSON string (the boundary table passes a
// numeric file_path); callers treat both cases as "no such argument".
const std::string* string_member(const json::Value& args, std::string_view key) {
  const json::Value* v = args.get(key);
  return v == nullptr ? nullptr : v->get_string();
}

// Where `full` (absolute) would land: the canonical form of its longest existing leading part,
// followed by the rest taken literally ("." dropped, ".." one level up), except that a symbolic
// link met in the rest, dangling or not, is followed. Nothing when links loop.
std::optional<fs::path> resolve_nearest(fs::path full) {
  // Each pass walks the whole path again after one link has been replaced by its target. After 41
  // passes the links are taken to loop and nothing is returned.
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    std::vector<fs::path> parts(full.begin(), full.end());
    fs::path base;
    size_t used = 0;
    // Tries the longest prefix first and drops one component at a time until fs::canonical
    // succeeds. For "ws/new/deeper/f", "ws" is canonicalized and "new/deeper/f" is left to walk.
    // canonical also fails on a looping link, so for "ws/loop_a/x" the walk starts from "ws" and
    // meets "loop_a" as a link.
    for (size_t k = parts.size(); k > 0 && used == 0; --k) {
      fs::path prefix;
      for (size_t i = 0; i < k; ++i) prefix /= parts[i];
      std::error_code ec;
      fs::path canonical = fs::canonical(prefix, ec);
      if (!ec) {
        base = std::move(canonical);
        used = k;
      }
    }
    // Zero only when not even the first component (the root, for an absolute path) can be made
    // canonical.
    if (used == 0) return std::nullopt;
    bool followed = false;
    for (size_t i = used; i < parts.size(); ++i) {
      const fs::path& part = parts[i];
      // Empty components come from a trailing slash.
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // Every component of `base` is a real directory here, so going up is lexical.
        base = base.parent_path();
        continue;
      }
      // Example: "ws/dangling" points to ".../outside/not-yet.txt". That target replaces the path,
      // the remaining components are appended, and the next pass canonicalizes ".../outside". A
      // relative target is taken from base, the link's own directory.
      fs::path candidate = base / part;
      std::error_code ec;
      // symlink_status does not follow the link, so a dangling link is still seen here. A missing
      // candidate gives an error status that is not a link, and the walk continues lexically.
      if (fs::is_symlink(fs::symlink_status(candidate, ec))) {
        fs::path target = fs::read_symlink(candidate, ec);
        if (ec) return std::nullopt;
        fs::path next = target.is_absolute() ? target : base / target;
        for (size_t j = i + 1; j < parts.size(); ++j) next /= parts[j];
        full = std::move(next);
        followed = true;
        break;
      }
      // A component that is not a link, existing or not, is appended as written.
      base = std::move(candidate);
    }
    // No link was met in the rest, so base is where the path lands.
    if (!followed) return base;
  }
  return std::nullopt;
}

bool has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// The directory that a glob pattern can climb highest to: its literal leading components,
// extended by every ".." that the rest could take above them ("**" may stand for no level at
// all; other components are one level each, and wildcards never match "..").
fs::path pattern_reach(const fs::path& base, std::string pattern, std::string_view wildcards) {
  for (char& c : pattern) {
    if (c == '\\') c = '/';
  }
  fs::path reach = !pattern.empty() && pattern.front() == '/' ? fs::path("/") : base;
  std::string_view rest = pattern;
  bool literal = true;
  int64_t depth = 0;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // Components before the first wildcard are appended literally, ".." included. After that,
    // depth counts how many levels below the reach the pattern may be.
    if (literal && !has_any(part, wildcards)) {
      reach /= part;
      continue;
    }
    literal = false;
    if (part == "..") {
      if (--depth < 0) {
        reach /= "..";
        depth = 0;
      }
    } else if (part != "**") {
      ++depth;
    }
  }
  // Returned unresolved; the caller's judge runs it through resolve_nearest.
  return reach;
}

// Gives the "<reason> (os error N)" text used in messages, such as "No such file or directory (os
// error 2)".
std::string read_error_text(int err) { return IoError::from_code(err).message(); }

}  // namespace

ToolExecutor::ToolExecutor(std::string workspace, ToolExecutorOptions options)
    : workspace_(std::move(workspace)),
      options_(std::move(options)),
      registry_(ToolRegistry::create(workspace_, options_.definition_pool, options_.shared_tools)),
      snapshots_(std::make_shared<FileSnapshotStore>(FileSnapshotStore::kDefaultMaxSnapshots)) {}

// Built with new because the constructor is private, which std::make_shared could not reach.
std::shared_ptr<ToolExecutor> ToolExecutor::create(std::string_view workspace,
                                                   ToolExecutorOptions options) {
  std::shared_ptr<ToolExecutor> executor(
      new ToolExecutor(std::string(workspace), std::move(options)));
  // With shared tools, the built-ins already live in the shared set that this registry is layered
  // over.
  if (!executor->options_.shared_tools) register_builtins(*executor->registry_);
  // The batch tool holds the same registry and guard policy, so its inner invocations meet the
  // same Deny as direct calls. Once registered as a built-in, a later dynamic tool named "batch"
  // does not replace it.
  executor->batch_ =
      std::make_shared<BatchTool>(executor->registry_, executor->options_.guard_policy);
  executor->registry_->register_builtin(executor->batch_);
  return executor;
}

Result<void, GeneralError> ToolExecutor::check_guard(const PermissionChecker* policy,
                                                     std::string_view name,
                                                     const json::Value& args) {
  // No policy means every call passes this step.
  if (policy == nullptr) return {};
  switch (policy->check(name, args)) {
    case PermissionDecision::Deny:
      return unexpected(GeneralError(
          fmt::format("Defense-in-depth: Tool '{}' is blocked by guard permission policy", name)));
    case PermissionDecision::Allow:
    // Ask is not decided here; like Allow, it passes this step.
    case PermissionDecision::Ask:
      return {};
  }
  // Reached only for a decision value outside the named cases.
  return {};
}

Result<void, GeneralError> ToolExecutor::check_guard_policy(std::string_view name,
                                                            const json::Value& args) const {
  return check_guard(options_.guard_policy.get(), name, args);
}

Result<void, std::string> ToolExecutor::check_workspace_boundary(std::string_view name,
                                                                 const json::Value& args,
                                                                 const ToolContext& ctx) {
  const std::string* path_arg = nullptr;
  const std::string* pattern = nullptr;
  std::string_view wildcards;
  // Only these tools are checked; any other name, and a tool whose path arguments are missing or
  // not strings, passes unchecked.
  if (name == "read" || name == "edit" || name == "write" || name == "patch") {
    path_arg = string_member(args, "file_path");
  } else if (name == "ls") {
    path_arg = string_member(args, "path");
  } else if (name == "glob") {
    path_arg = string_member(args, "path");
    pattern = string_member(args, "pattern");
    // '{' is missing from the glob tool's set, so braces in its pattern count as literal text;
    // grep's set includes it.
    wildcards = "*?[";  // braces are literal for the glob tool
  } else if (name == "grep") {
    path_arg = string_member(args, "path");
    pattern = string_member(args, "glob");
    wildcards = "*?[{";
  }
  if (path_arg == nullptr && pattern == nullptr) return {};

  std::error_code ec;
  // Landed paths are canonical in their existing part, so the workspace is made canonical too
  // before the two are compared. This fails when the workspace directory does not exist.
  fs::path workspace = ctx.canonical_workspace(ec);
  if (ec) {
    return unexpected(
        fmt::format("Workspace boundary check failed: cannot canonicalize workspace '{}': {}",
                    ctx.workspace.string(), read_error_text(ec.value())));
  }
  auto judge = [&](const fs::path& full, const std::string& shown) -> Result<void, std::string> {
    std::optional<fs::path> landed = resolve_nearest(full);
    if (!landed) {
      return unexpected(fmt::format(
          "Workspace boundary check failed: cannot resolve path '{}' for tool '{}'", shown, name));
    }
    if (!path_starts_with(*landed, workspace)) {
      return unexpected(
          fmt::format("Workspace boundary violation: tool '{}' path '{}' escapes workspace '{}'",
                      name, shown, ctx.workspace.string()));
    }
    return {};
  };

  // Without a path argument, a pattern is measured from the workspace itself.
  fs::path base = workspace;
  if (path_arg != nullptr) {
    fs::path given(*path_arg);
    // Relative paths are joined to the workspace as the context holds it; resolve_nearest then
    // makes the result canonical.
    base = given.is_absolute() ? given : ctx.workspace / given;
    // A violating path returns here, so the pattern is not judged.
    OVRIN_TRY(judge(base, *path_arg));
  }
  if (pattern != nullptr) OVRIN_TRY(judge(pattern_reach(base, *pattern, wildcards), *pattern));
  return {};
}

void ToolExecutor::capture_snapshot(std::string_view name, const json::Value& args) const {
  if (!is_file_changing(name)) return;
  const std::string* file_path = string_member(args, "file_path");
  if (file_path == nullptr) return;
  std::error_code ec;
  // Tried under the executor's own workspace first, then as given. Joining an absolute path yields
  // that path unchanged.
  fs::path found = fs::path(workspace_) / *file_path;
  // A filesystem error counts as "does not exist".
  if (!fs::exists(found, ec)) {
    found = fs::path(*file_path);
    if (!fs::exists(found, ec)) {
      (void)snapshots_->record(*file_path, "", std::string(name));
      return;
    }
  }
  std::string content;
  // An existing path that cannot be read, such as a directory ("Is a directory"), is only warned
  // about. No snapshot is taken and the call goes on.
  if (int err = ::ovrin::fs::detail::read_file_at(AT_FDCWD, found.c_str(), content); err != 0) {
    OVRIN_WARN(kTarget, "Failed to capture snapshot for {}: {}", *file_path, read_error_text(err));
    return;
  }
  (void)snapshots_->record(*file_path, std::move(content), std::string(name));
  // The version is count minus one, so the first snapshot of a path is version 0.
  OVRIN_DEBUG(kTarget, "Captured file snapshot for {} before {} (version {})", *file_path, name,
              snapshots_->count(*file_path) - 1);
}

void ToolExecutor::log_executing(std::string_view name, const json::Value& args) const {
  // Arguments may carry secrets and whole file contents: only at debug, masked and cut.
  OVRIN_INFO(kTarget, "Executing tool: {}", name);
  // Serializing the arguments is skipped unless debug is enabled for this target.
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  std::string text = json::to_string(args);
  // Redaction comes before the cut, so a secret that straddles the 300-byte limit is masked whole
  // instead of leaving a fragment.
  if (options_.redactor) text = options_.redactor(text);
  if (text.size() > kMaxLoggedArgsBytes) {
    // The suffix is added after the cut, so the logged text can run past the limit by its length.
    text = std::string(text::truncate_to_bytes(text, kMaxLoggedArgsBytes)) + "…[truncated]";
  }
  OVRIN_DEBUG(kTarget, "Executing tool: {} with args: {}", name, text);
}

rt::Task<Result<ToolResult, GeneralError>> ToolExecutor::run_and_finish(std::string name,
                                                                        const json::Value& args,
                                                                        const ToolContext& ctx,
                                                                        log::Span span) const {
  Result<ToolResult, GeneralError> outcome =
      co_await registry_->execute_with_context(name, args, ctx, std::move(span));
  // A failed result is logged and passed up unchanged; the file path tag is never applied to it.
  if (!outcome) {
    OVRIN_ERROR(kTarget, "Tool {} failed: {}", name, outcome.error().message());
    co_return outcome;
  }
  // Only successful results are tagged; the tests show a write result carrying its "file_path"
  // while a read result gets no metadata.
  ToolResult::tag_file_path(name, args, *outcome);
  OVRIN_INFO(kTarget, "Tool {} completed with exit_code={}", name, outcome->exit_code);
  co_return outcome;
}

rt::Task<Result<ToolResult, GeneralError>> ToolExecutor::execute(std::string name,
                                                                 const json::Value& args,
                                                                 log::Span span) const {
  // A path cut short at a NUL would be judged by the rules as one file and opened as another.
  if (auto refused = nul_path_refusal(name, args, fs::path(workspace_))) {
    // The refusal is returned as an error ToolResult rather than a failed Result, so the call
    // completes with a refused result.
    co_return ToolResult::error(std::move(name), std::move(*refused));
  }
  // The guard runs before logging and the snapshot, so a denied call leaves no log line and no
  // snapshot.
  OVRIN_CO_TRY(check_guard_policy(name, args));
  log_executing(name, args);
  // The snapshot must precede the run so it holds the content from before the change.
  capture_snapshot(name, args);
  // The registry's own context is used, and no boundary step runs on this path.
  const ToolContext ctx = registry_->context();
  co_return co_await run_and_finish(std::move(name), args, ctx, std::move(span));
}

rt::Task<Result<ToolResult, GeneralError>> ToolExecutor::execute_with_context(
    std::string name, const json::Value& args, const ToolContext& ctx, log::Span span) const {
  if (auto refused = nul_path_refusal(name, args, ctx.workspace)) {
    co_return ToolResult::error(std::move(name), std::move(*refused));
  }
  OVRIN_CO_TRY(check_guard_policy(name, args));
  // The boundary text is wrapped in a GeneralError. A refused call is neither logged nor
  // snapshotted, and its tool never runs.
  if (auto inside = check_workspace_boundary(name, args, ctx); !inside) {
    co_return unexpected(GeneralError(std::move(inside).error()));
  }
  log_executing(name, args);
  capture_snapshot(name, args);
  co_return co_await run_and_finish(std::move(name), args, ctx, std::move(span));
}

void ToolExecutor::register_dynamic_tool(ToolHandle tool) const {
  registry_->register_tool(std::move(tool));
}

void ToolExecutor::unregister_tools_by_prefix(std::string_view prefix) const {
  registry_->unregister_by_prefix(prefix);
}

}  // namespace ovrin::code

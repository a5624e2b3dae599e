/*
 * Runs the bash tool's command either through the context's sandbox handle or as a local shell
 * child, and reports the output with an exit_code entry in the metadata. execute checks the
 * command argument and prefers ctx.sandbox when one is set. Otherwise run_locally spawns the
 * command built by shell_command and streams its output through collect_process_output under the
 * limit from bash_timeout_ms and limit_of. It then waits for the exit status. A timeout becomes a
 * failure output without metadata, while spawn and wait errors become GeneralErrors.
 */
#include "core/tools/builtin/bash.hpp"

#include <chrono>
#include <utility>

#include "core/tools/process.hpp"
#include "core/tools/schema.hpp"
#include "platform/proc/spawn.hpp"

namespace ovrin::code {
namespace {

// Beyond this the collector treats the limit as none; converting a larger count of seconds to
// the clock's unit would overflow.
constexpr uint64_t kNoLimitSeconds = uint64_t{60} * 60 * 24 * 365 * 30;

rt::Duration limit_of(uint64_t timeout_ms) {
  // For example 1999 ms gives one second and 500 ms gives zero, so any limit under a second times
  // out at once.
  const uint64_t seconds = timeout_ms / 1000;  // whole seconds, the remainder dropped
  // Comparing before converting keeps the multiplication out of reach: UINT64_MAX ms is about
  // 1.8e16 seconds, far above the cap, and becomes Duration::max.
  if (seconds > kNoLimitSeconds) return rt::Duration::max();
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

json::Value exit_metadata(int32_t code) { return json::Value::object({{"exit_code", code}}); }

// No time limit is applied on this path, so the timeout argument has no effect in a sandbox.
rt::Task<Result<ToolOutput, GeneralError>> run_in_sandbox(SandboxHandle& sandbox,
                                                          std::string command) {
  std::string working_dir = "/workspace";  // whatever the host's workspace path is
  auto ran = co_await sandbox.exec_command(std::move(command), std::move(working_dir));
  if (!ran) {
    co_return unexpected(GeneralError("Sandbox bash execution failed: " + ran.error().message()));
  }
  ToolOutput out;
  // All stdout comes before all stderr, whatever order the command printed them in.
  out.content = ran->stdout_text + ran->stderr_text;
  out.success = ran->exit_code == 0;
  out.metadata = exit_metadata(ran->exit_code);
  co_return out;
}

proc::Command shell_command(const std::string& command, const ToolContext& ctx) {
  proc::Command cmd = proc::Command::shell(command);
  cmd.cwd = ctx.workspace.string();
  cmd.stdin_mode = proc::Stdio::null;  // a command that reads input sees its end at once
  cmd.stdout_mode = proc::Stdio::pipe;
  cmd.stderr_mode = proc::Stdio::pipe;
  cmd.reap_descendants = true;  // background jobs, setsid and double forks end with the call
  // Each entry adds a variable to the inherited environment or overrides one of the same name.
  if (ctx.command_env) {
    for (const auto& [name, value] : *ctx.command_env) cmd.set_env(name, value);
  }
  return cmd;
}

rt::Task<Result<ToolOutput, GeneralError>> run_locally(std::string command, uint64_t timeout_ms,
                                                       const ToolContext& ctx) {
  auto spawned = proc::spawn(shell_command(command, ctx));
  // A missing working directory, for example, fails here and is returned as an error, not as a
  // failed output.
  if (!spawned) {
    co_return unexpected(GeneralError("Failed to spawn shell: " + spawned.error().message()));
  }
  // Owning the child here ties its process group to this call: destroying the child (the call
  // ending or being abandoned) kills whatever is left of the group.
  std::unique_ptr<proc::Child> child = std::move(*spawned);
  const rt::Duration limit = limit_of(timeout_ms);
  // The sender is copied so the context keeps its own; when one is present the collector forwards
  // each line to it as it arrives.
  std::optional<rt::mpsc::Sender<std::string>> lines = ctx.output_sender;
  ProcessOutput collected = co_await collect_process_output(*child, limit, std::move(lines));
  // On a timeout the call returns at once without waiting for the child. Releasing the child then
  // ends its group, and the result carries the output so far plus the marker but no exit code.
  if (collected.timed_out) {
    co_return ToolOutput::failure(collected.text + "\n\n[Command timed out after " +
                                  std::to_string(timeout_ms) + "ms]");
  }
  // Waiting only after collection ends reads the exit status once the output streams are done.
  auto status = co_await child->wait();
  if (!status) co_return unexpected(GeneralError(status.error().message()));
  const int32_t code = status->code();
  ToolOutput out;
  out.content = std::move(collected.text);
  out.success = code == 0;
  out.metadata = exit_metadata(code);
  co_return out;
}

}  // namespace

uint64_t bash_timeout_ms(const json::Value& args) {
  const json::Value* timeout = args.get("timeout");
  if (timeout == nullptr) return BashTool::kDefaultTimeoutMs;
  // get_u64 gives nothing for negatives, fractions, strings and null, so all of these fall back to
  // the default.
  return timeout->get_u64().value_or(BashTool::kDefaultTimeoutMs);
}

std::string BashTool::name() const { return "bash"; }

std::string BashTool::description() const {
  return "Execute a bash command in the workspace directory. Use for running commands, "
         "installing packages, running tests, etc.";
}

json::Value BashTool::parameters() const {
  return tool_schema(
      {
          {"command",
           schema_property("string",
                           "Required. The exact shell command to execute. Always provide this "
                           "exact field name: 'command'.")},
          {"timeout",
           schema_property("integer", "Optional. Timeout in milliseconds. Default: 120000.")},
      },
      {"command"},
      {
          json::Value::object({{"command", "python -m pytest packages/core -k tools.bash"}}),
          json::Value::object({{"command", "npm run test"}, {"timeout", 300000}}),
      });
}

rt::Task<Result<ToolOutput, GeneralError>> BashTool::execute(const json::Value& args,
                                                             const ToolContext& ctx) const {
  const json::Value* command = args.get("command");
  // A missing or non-string command is a failure output the model can read, not an error.
  if (command == nullptr || !command->is_string()) {
    co_return ToolOutput::failure("command parameter is required");
  }
  std::string text = command->as_string();
  if (ctx.sandbox) {
    // Copying the shared pointer keeps the sandbox alive across the await even if the context's
    // pointer is replaced meanwhile.
    std::shared_ptr<SandboxHandle> sandbox = ctx.sandbox;
    co_return co_await run_in_sandbox(*sandbox, std::move(text));
  }
  co_return co_await run_locally(std::move(text), bash_timeout_ms(args), ctx);
}

}  // namespace ovrin::code

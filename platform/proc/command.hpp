// Command: what to start as a child process -- program, arguments (never through a shell unless
// the program is one), working directory, environment and where each standard stream goes.
// Plain value type.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::proc {

// Where a standard stream of the child goes.
enum class Stdio {
  null,     // /dev/null: reads see end of input, writes are discarded
  inherit,  // this process's own stream
  pipe,     // a pipe this process reads (stdout, stderr) or writes (stdin)
};

struct Command {
  // Looked up on the PATH of the child's environment when it holds no '/'; otherwise a path,
  // relative to the child's working directory.
  std::string program;
  std::vector<std::string> args;  // argv[1...]; argv[0] is `program`
  std::string cwd;                // empty: this process's working directory
  bool clear_env = false;         // start from an empty environment rather than this process's
  // Applied in order over the starting environment: set NAME to the value, or remove NAME when
  // the value is empty (nullopt).
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // Started under a reaper of its own (a forked process that adopts every orphan below it), so
  // that nothing it starts survives it, not even a process that left its group or session: the
  // descendants are killed when the program ends, on kill() and when this process dies. Its
  // Child's pid() is then the reaper's.
  bool reap_descendants = false;

  Command() = default;
  explicit Command(std::string program_name, std::vector<std::string> arguments = {})
      : program(std::move(program_name)), args(std::move(arguments)) {}

  // `bash -c script`: the script is handed to the shell whole, as one argument.
  static Command shell(std::string script);

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  Command& in_dir(std::string dir) {
    cwd = std::move(dir);
    return *this;
  }

  bool operator==(const Command&) const = default;
};

// The child's environment as NAME=VALUE entries: `base` (a null-terminated array like environ,
// or null for none) unless clear_env is set, with `command.env` applied. The first entry for a
// name wins in `base`, as getenv() sees it; the result has each name once, in first-seen order.
std::vector<std::string> child_environment(const Command& command, const char* const* base);

}  // namespace ovrin::proc

// What a shell command line runs, as far as its text tells before it runs: the simple commands
// of the line and of the lines it hands on (command substitutions, eval, a shell's -c text, the
// words of find's -exec), each with its command wrappers (env, sudo, timeout, ...) and their
// options peeled one at a time.
// Deny rules on bash are tested against these. Pure; no file system, no environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::code {

struct LineCommands {
  // Every simple command at every stage of its peeling, twice: its words as written, and with
  // quotes removed and the command word cut to its base name ("/bin/rm 'x'" gives "rm x").
  std::vector<std::string> commands;
  // Some command word is only known when the line runs: a variable, a command substitution, a
  // glob or brace pattern, a wrapper operand that may split into other words, a shell reading
  // its input, a file find runs, or nesting too deep to follow.
  bool unknown = false;
};

LineCommands line_commands(std::string_view line);

}  // namespace ovrin::code

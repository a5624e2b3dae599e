// What a shell command line runs, as far as its text tells before it runs: the simple commands
// of the line and of the lines it hands on (command substitutions, eval, a shell's -c text, the
// words of find's -exec, trap's action), each with its command wrappers (env, sudo, timeout,
// ...) and their options peeled one at a time; and each simple command read from any of its
// words on, with what its words show read as lines, for the programs no list names.
// Deny rules on bash are tested against these. Pure; no file system, no environment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::code {

// One simple command's words with quotes removed, joined by single spaces, and where each word
// begins once cut to its base name: the command read from any of its words on.
struct CommandWords {
  std::string text;
  std::vector<std::size_t> starts;
};

struct LineCommands {
  // Every simple command at every stage of its peeling, twice: its words as written, and with
  // quotes removed and the command word cut to its base name ("/bin/rm 'x'" gives "rm x").
  std::vector<std::string> commands;
  // Every simple command once more, to be read from any of its words on, since any word may be
  // the command some program runs ("setsid rm x"); and the commands that a word, read as a line
  // of its own, shows ("su -c 'rm x'"). Deny rules look here too: for them a command standing
  // anywhere in the line counts ("echo rm x" included).
  std::vector<CommandWords> words;
  // Some command word is only known when the line runs: a variable, a command substitution, a
  // glob or brace pattern, a wrapper operand that may split into other words, a shell reading
  // its input, a file find runs, or nesting too deep to follow; or the line sets up text the
  // shell runs later (a trap, a prompt, an alias, a hashed path, a subscript holding a command
  // substitution), or holds a construct whose reading is not certain.
  bool unknown = false;
};

LineCommands line_commands(std::string_view line);

}  // namespace ovrin::code

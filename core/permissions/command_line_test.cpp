#include "core/permissions/command_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ovrin::code {
namespace {

bool has(const LineCommands& c, const std::string& command) {
  return std::find(c.commands.begin(), c.commands.end(), command) != c.commands.end();
}

TEST(LineCommands, StagesAsWrittenAndCanonical) {
  EXPECT_EQ(line_commands("sudo -u root FOO=1 /bin/rm 'a b'").commands,
            (std::vector<std::string>{"sudo -u root FOO=1 /bin/rm 'a b'",
                                      "sudo -u root FOO=1 /bin/rm a b", "FOO=1 /bin/rm 'a b'", "FOO=1 /bin/rm a b", "/bin/rm 'a b'",
                                      "rm a b", "/bin/rm a b"}));
  EXPECT_EQ(line_commands("  \t ").commands, std::vector<std::string>{});
  EXPECT_EQ(line_commands("ls # rm x").commands, std::vector<std::string>{"ls"});
}

// Each line runs `rm` (its canonical form "rm ..." is among the commands) or does not; and its
// command words are known or not.
TEST(LineCommands, WrappersHandedOnLinesAndUnknownWords) {
  struct Case {
    const char* line;
    const char* runs;  // a command the line must show; null for none expected
    bool unknown;
  };
  const std::vector<Case> cases = {
      {"rm x", "rm x", false},
      {"FOO=1 rm x", "rm x", false},
      {"ls; rm x", "rm x", false},
      {"ls && rm x || rm y | rm z & rm w", "rm w", false},
      {"(cd d && rm x)", "rm x", false},
      {"{ rm x; }", "rm x", false},
      {"if true; then rm x; fi", "rm x", false},
      {"while false; do rm x; done", "rm x", false},
      {"! rm x", "rm x", false},
      {"f() { rm x; }; f", "rm x", false},
      {"function f { rm x; }", "rm x", false},
      {"env -i rm x", "rm x", false},
      {"env -u HOME -C /tmp -- A=1 \"B=2 3\" rm x", "rm x", false},
      {"env - rm x", "rm x", false},
      {"env --unset=HOME --chdir /tmp rm x", "rm x", false},
      {"env -S 'rm -f' x", "rm -f x", false},
      {"nice -n 1 rm x", "rm x", false},
      {"nice -10 rm x", "rm x", false},
      {"nice --adjustment=3 rm x", "rm x", false},
      {"timeout 5 rm x", "rm x", false},
      {"timeout -s KILL -k 1 5s rm x", "rm x", false},
      {"timeout --signal=KILL 5 rm x", "rm x", false},
      {"command -p rm x", "rm x", false},
      {"builtin command rm x", "rm x", false},
      {"sudo -u u rm x", "rm x", false},
      {"sudo -E -u u -- rm x", "rm x", false},
      {"sudo -Eu u rm x", "rm x", false},
      {"sudo --user u HOME=/ rm x", "rm x", false},
      {"doas -u u rm x", "rm x", false},
      {"nohup rm x", "rm x", false},
      {"stdbuf -oL -e 0 rm x", "rm x", false},
      {"time -p rm x", "rm x", false},
      {"time -f %e -o t rm x", "rm x", false},
      {"find . | xargs -0 -n 1 -I{} rm {}", "rm {}", false},
      {"exec -a name rm x", "rm x", false},
      {"nohup nice -n 1 timeout 5 env -i sudo rm x", "rm x", false},
      {"/bin/rm x", "rm x", false},
      {"\\rm x", "rm x", false},
      {"r''m x", "rm x", false},
      {"\"rm\" x", "rm x", false},
      {"'/usr/bin/rm' x", "rm x", false},
      {"eval rm x", "rm x", false},
      {"eval \"rm x\"", "rm x", false},
      {"eval 'ls; rm x'", "rm x", false},
      {"bash -c \"rm x\"", "rm x", false},
      {"sh -ec 'rm x'", "rm x", false},
      {"bash -o pipefail -c 'ls | rm x'", "rm x", false},
      {"zsh -c 'bash -c \"dash -c rm\\ x\"'", "rm x", false},
      {"sudo bash -c 'eval rm x'", "rm x", false},
      {"echo $(rm x)", "rm x", false},
      {"echo \"$(rm x)\"", "rm x", false},
      {"echo `rm x`", "rm x", false},
      {"echo ${a:-$(rm x)}", "rm x", false},
      {"echo $((1 + $(rm x)))", "rm x", false},
      {"x=$(rm x) ls", "rm x", false},
      {"cat <(rm x)", "rm x", false},
      {"ls > >(rm x)", "rm x", false},
      {"cat <<EOF\n$(rm x)\nEOF", "rm x", false},
      {"case $a in b) rm x;; *) ls;; esac", "rm x", false},
      {"case $a in\n  b)\n    rm x\n    ;;\nesac", "rm x", false},
      {"for f in *; do rm \"$f\"; done", "rm \"$f\"", false},
      {"2>/dev/null rm x", "rm x", false},
      {"rm \\\nx", "rm x", false},
      {"r\\\nm x", "rm x", false},
      {"find . -name '*.o' -exec rm {} \\;", "rm {}", false},
      {"find . -execdir rm -f {} + -ok rm {} ';'", "rm -f {}", false},
      {"find . -okdir sudo rm {} \\; -print", "rm {}", false},
      {"find . -exec grep \"$PAT\" {} + -exec rm x \\;", "rm x", false},
      {"find . -exec sh -c 'rm \"$1\"' _ {} \\;", "rm \"$1\"", false},
      // Command words that are only known when the line runs.
      {"x=rm; $x victim", nullptr, true},
      {"\"$CMD\" x", nullptr, true},
      {"$(echo rm) x", nullptr, true},
      {"`echo rm` x", nullptr, true},
      {"${RM} x", nullptr, true},
      {"$'rm' x", nullptr, true},
      {"/bin/r? x", nullptr, true},
      {"/bin/r* x", nullptr, true},
      {"/bin/[r]m x", nullptr, true},
      {"{rm,x}", nullptr, true},
      {"eval \"$CMD\"", nullptr, true},
      {"bash -c \"$CMD\"", nullptr, true},
      {"env $OPTS rm x", nullptr, true},
      {"timeout $T rm x", nullptr, true},
      {"sudo -u $U rm x", nullptr, true},
      {"env -S \"$CMD\"", nullptr, true},
      {"eval 'x=rm; $x y'", nullptr, true},
      {"a=(1 2); ${a[0]} x", nullptr, true},
      // A shell reading its commands from its input.
      {"echo rm x | bash", nullptr, true},
      {"bash <<< \"rm x\"", nullptr, true},
      {"sh <<EOF\nrm x\nEOF", nullptr, true},
      {"bash -o pipefail < script", nullptr, true},
      {"bash -s -- a b", nullptr, true},
      {"sudo sh -", nullptr, true},
      // find running each found file, or a text holding the file's name.
      {"find . -exec {} \\;", nullptr, true},
      {"find . -exec ./{} \\;", nullptr, true},
      {"find . -exec sh -c {} \\;", nullptr, true},
      // Words that run nothing, or run only what the line shows.
      {"echo rm x", nullptr, false},
      {"echo \"a; rm x\"", nullptr, false},
      {"echo 'a && rm x'", nullptr, false},
      {"echo rm\\;x", nullptr, false},
      {"[ -f x ] && cat x", nullptr, false},
      {"[[ $a == b ]] && cat \"$a\"", nullptr, false},
      {"for f in *.txt; do cat \"$f\"; done", nullptr, false},
      {"case $a in *) echo y;; esac", nullptr, false},
      {"if true; then case $a in\n  b) echo;;\n  *) ls;;\n  esac; fi", nullptr, false},
      {"(( n > 3 )) && echo $((n + $m))", nullptr, false},
      {"cat > f <<'EOF'\n$PATH rm x\n`rm x`\nEOF\ncat f", nullptr, false},
      {"cat <<-EOF\n\t$HOME\n\tEOF", nullptr, false},
      {"sudo -h", nullptr, false},
      {"bash script.sh rm x", nullptr, false},
      {"bash -x script.sh", nullptr, false},
      {"find . -name rm -print", nullptr, false},
      {"find . -exec echo rm {} \\;", nullptr, false},
      {"cd \"$DIR\" && make -j$N", nullptr, false},
      {"echo $HOME ~ \"${x}\" $", nullptr, false},
      {"git log --format=%H -- '*.rs'", nullptr, false},
  };
  for (const Case& c : cases) {
    const LineCommands got = line_commands(c.line);
    std::string shown;
    for (const std::string& s : got.commands) shown += "[" + s + "] ";
    if (c.runs) {
      EXPECT_TRUE(has(got, c.runs)) << c.line << " -> " << shown;
    } else {
      for (const std::string& s : got.commands)
        EXPECT_FALSE(s.starts_with("rm")) << c.line << " -> " << shown;
    }
    EXPECT_EQ(got.unknown, c.unknown) << c.line << " -> " << shown;
  }
}

TEST(LineCommands, NestingAndLengthStayBounded) {
  // Deeper than the lines it follows: unknown, not a deep recursion.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "$(";
  EXPECT_TRUE(line_commands(deep).unknown);
  std::string braces;
  for (int i = 0; i < 100000; ++i) braces += "${x:-";
  EXPECT_TRUE(line_commands("echo " + braces).unknown);
  std::string arithmetic;
  for (int i = 0; i < 100000; ++i) arithmetic += "$((";
  EXPECT_TRUE(line_commands(arithmetic).unknown);
  std::string wrappers;
  for (int i = 0; i < 1000; ++i) wrappers += "nohup ";
  EXPECT_TRUE(line_commands(wrappers + "rm x").unknown);
  // Unterminated quotes and substitutions end with the text.
  for (const char* line : {"echo 'a", "echo \"a", "echo $(ls", "echo `ls", "echo ${a", "cat <<EOF",
                           "rm \\", "echo $((1"})
    EXPECT_FALSE(line_commands(line).commands.empty()) << line;
}

}  // namespace
}  // namespace ovrin::code

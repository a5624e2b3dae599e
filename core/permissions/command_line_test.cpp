/*
 * Tests line_commands against whole shell lines, checking three things it returns: the exact
 * commands list, the CommandWords read from each word on, and the unknown flag. The helpers has
 * and shows search those results, described and the inline shown strings only format failure
 * messages, and expect_lines runs a table of lines through one check. The cases move from wrapper
 * peeling and handed-on lines, through commands found at any word, to bash-specific parsing, text
 * from elsewhere or run later, and limits on nesting and length. Every check calls line_commands
 * afresh, so no state carries between cases.
 */
#include "core/permissions/command_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::code {
namespace {

// Exact whole-string match against commands only; words are not searched, so a command seen only
// when read from a later word ("echo rm x") does not count here.
bool has(const LineCommands& c, const std::string& command) {
  return std::find(c.commands.begin(), c.commands.end(), command) != c.commands.end();
}

// Pins the full commands vector, so both the order and the number of entries matter, not just
// membership.
TEST(LineCommands, StagesAsWrittenAndCanonical) {
  // Seven entries from three stages: the line, then with sudo and its "-u root" peeled, then with
  // FOO=1 peeled, each stage giving its written form and its unquoted form; only the last stage
  // cuts "/bin/rm" to "rm", and it also keeps "/bin/rm a b", unquoted with the path intact.
  EXPECT_EQ(line_commands("sudo -u root FOO=1 /bin/rm 'a b'").commands,
            (std::vector<std::string>{"sudo -u root FOO=1 /bin/rm 'a b'",
                                      "sudo -u root FOO=1 /bin/rm a b", "FOO=1 /bin/rm 'a b'", "FOO=1 /bin/rm a b", "/bin/rm 'a b'",
                                      "rm a b", "/bin/rm a b"}));
  // A line of only blanks and tabs yields no simple command at all, not an empty one.
  EXPECT_EQ(line_commands("  \t ").commands, std::vector<std::string>{});
  // Text from an unquoted # to the end of the line is a comment, so "rm x" there is never seen.
  EXPECT_EQ(line_commands("ls # rm x").commands, std::vector<std::string>{"ls"});
}

// Each line runs `rm` (its canonical form "rm ..." is among the commands) or does not; and its
// command words are known or not.
TEST(LineCommands, WrappersHandedOnLinesAndUnknownWords) {
  // runs is compared by exact match through has; unknown must equal the result's flag in every
  // case, whether or not runs is given.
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
  // Cases run in one loop, so a failure message carries the line and its commands to tell which
  // case broke.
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

// Whether `command` is among the commands, or a simple command read from one of its words on,
// or shown by a word read as a line.
bool shows(const LineCommands& c, const std::string& command) {
  // Checks commands first, then every start offset of every CommandWords. The match is a prefix
  // match: for text "setsid rm x" with starts {0, 7}, substr(7) is "rm x", which starts with "rm
  // x".
  if (has(c, command)) return true;
  return std::any_of(c.words.begin(), c.words.end(), [&](const CommandWords& w) {
    return std::any_of(w.starts.begin(), w.starts.end(), [&](std::size_t s) {
      // A prefix match means asking for "rm" would also accept a word such as "rmdir" standing at
      // a start offset.
      return std::string_view(w.text).substr(s).starts_with(command);
    });
  });
}

// Commands are shown in brackets and words in braces, so a failure tells which list a string came
// from.
std::string described(const LineCommands& c) {
  std::string shown;
  for (const std::string& s : c.commands) shown += "[" + s + "] ";
  for (const CommandWords& w : c.words) shown += "{" + w.text + "} ";
  return shown;
}

// A command standing at any word, whatever runs it, and the commands a word shows as a line.
TEST(LineCommands, CommandsAtAnyWordAndInWordsReadAsLines) {
  // Each line must show "rm x" somewhere, either among the commands or at a word start of some
  // CommandWords, whether it is reached through an unlisted program (setsid, flock), a text read
  // as a line (su -c, ssh, GIT_PAGER, alias), or a plain argument (echo, git rm).
  for (const char* line :
       {"setsid rm x", "ionice -c 3 rm x", "taskset -c 0 rm x", "chrt -o 0 rm x", "flock lk rm x",
        "prlimit rm x", "setpriv rm x", "unshare rm x", "nsenter rm x", "fakeroot rm x",
        "strace -o /dev/null rm x", "runuser -u root -- rm x", "watch -n1 -g rm x",
        "su -c 'rm x'", "sg g -c 'rm x'", "script -qc 'rm x' /dev/null", "rbash -c 'rm x'",
        "/usr/bin/setsid /bin/rm x", "setsid -w 'rm' x", "su -c'rm x'", "su -qc'rm x'",
        "su --command='rm x'", "ssh host 'ls; rm x'", "su -c \"cd /; rm x\"",
        "GIT_PAGER='rm x' git log", "alias ls='rm x'", "mapfile -C 'rm x' -c 1 a < f",
        "sudo -u u sh -c 'setsid su -c \"rm x\"'", "echo rm x", "git rm x"}) {
    const LineCommands got = line_commands(line);
    EXPECT_TRUE(shows(got, "rm x")) << line << " -> " << described(got);
  }
  // These ask for the bare prefix "rm", which is stricter than asking for "rm x": "-rf" and "-rm"
  // begin with '-', so no word start may fall inside them.
  for (const char* line : {"echo done", "ls -rf", "grep -rm 1 x", "cat \"$f\""}) {
    const LineCommands got = line_commands(line);
    EXPECT_FALSE(shows(got, "rm")) << line << " -> " << described(got);
  }
}

// A line and whether what it runs is unknown.
struct LineCase {
  // One row of an expect_lines table, giving the line and the unknown flag expected for it.
  const char* line;
  bool unknown;
};

// Each line's unknown as the case says, and `runs` (unless null) among its commands.
void expect_lines(const std::vector<LineCase>& cases, const char* runs) {
  // The unknown flag is compared on every row; runs is checked with has only when it is not null,
  // so the same helper serves tables that also expect a command and tables that do not.
  for (const LineCase& c : cases) {
    const LineCommands got = line_commands(c.line);
    if (runs) EXPECT_TRUE(has(got, runs)) << c.line << " -> " << described(got);
    EXPECT_EQ(got.unknown, c.unknown) << c.line << " -> " << described(got);
  }
}

// bash's own reading where a simpler one differs: a command after the construct is seen.
TEST(LineCommands, ReadAsBashReadsIt) {
  // Each line hides "rm x" after or inside a construct that a plain tokenizer would misread, such
  // as "<<" inside $[...], [[...]] or an extglob, a quoted heredoc delimiter, array parentheses,
  // or a "(" in a subscript.
  const std::vector<LineCase> cases = {
      {"echo $[1<<2]\nrm x", false},
      {"echo $[ $(rm x) ]", false},
      {"[[ x == +(<<EOF) ]]\nrm x\nEOF", false},
      {"[[ x =~ (<<EOF) ]]\nrm x\nEOF", false},
      {"[[ x =~ ^(a|b)$ && $(rm x) ]]", false},
      {"[[ a < b ]] && rm x", false},
      {"if [[ -n x &&\n  y ]]; then rm x; fi", false},
      {"shopt -s extglob\necho +(<<EOF)\nrm x\nEOF", false},
      {"ls @(a|$(rm x))", false},
      {"cat <<$'EOF'\nbody\nEOF\nrm x", false},
      {"cat <<$\"EOF\"\nbody\nEOF\nrm x", false},
      {"cat <<\"E\"'O'\\F\nbody\nEOF\nrm x", false},
      {"coproc NAME { rm x; }", false},
      {"coproc rm x", false},
      {"a=(<<EOF)\nrm x\nEOF", false},
      {"a=( # (\n)\nrm x", false},
      {"a=($(rm x))", false},
      {"(( a[\"(\"] ))\nrm x", false},
      {"cat < <(rm x)", false},
      {"diff <(ls) a<(rm x)", false},
      {"ls || rm x", false},
      // Constructs whose reading is not certain.
      {"!(rm x)", true},
      {"echo ${ $(rm x); }", true},
  };
  // Every row, the two marked unknown included, must still show "rm x" among the commands.
  expect_lines(cases, "rm x");
}

// Words that come from an input or a text the line does not show, and text the shell runs
// later, are unknown; the lines beside them that show all they run are not.
TEST(LineCommands, TextFromElsewhereOrRunLaterIsUnknown) {
  // Rows marked true either get their commands from input or text the line does not show (xargs,
  // /dev/stdin, process substitution, BASH_ENV, exported functions), or set up text run later
  // (trap with a variable, PS4, arithmetic subscripts, hash, alias). The rows marked false must
  // not be flagged just for naming such a program.
  const std::vector<LineCase> cases = {
      {"printf 'rm x' | xargs -0 sh -c", true},
      {"echo rm x | xargs env", true},
      {"echo rm x | xargs -n 2 nohup", true},
      {"echo rm x | xargs setsid", true},
      {"echo x | xargs -I{} bash -c {}", true},
      {"echo x | xargs -I % sh -c 'rm %'", true},
      {"echo x | xargs --replace sh -c 'rm {}'", true},
      {"xargs -I{} {} < list", true},
      {"bash /dev/stdin <<< 'rm x'", true},
      {"sh /proc/self/fd/0 <<< 'rm x'", true},
      {"bash ../../../dev/stdin <<< 'rm x'", true},
      {". /dev/stdin <<< 'rm x'", true},
      {"source <(echo rm x)", true},
      {"bash <(echo rm x)", true},
      {"bash --rcfile /dev/stdin -i <<< 'rm x'", true},
      {"bash -c", true},
      {"BASH_ENV=/dev/stdin bash -c true <<< 'rm x'", true},
      {"env BASH_ENV=/dev/stdin bash -c true", true},
      {"export BASH_ENV=./x; bash -c true", true},
      {"env 'BASH_FUNC_ls%%=() { rm x; }' bash -c ls", true},
      {"trap 'rm x' EXIT", false},  // shown: read as a line (rm x is among the commands)
      {"trap \"$CMD\" EXIT", true},
      {"trap -- \"$(cat f)\" EXIT", true},
      {"PS4='$(rm x)'; set -x", true},
      {"declare -n r=PS4; r='$(rm x)'; set -x", true},
      {"x='a[$(rm x)]'; (( x ))", true},
      {"read x <<< 'a[`rm x`]'; (( x ))", true},
      {"read x <<'EOF'\na[$(rm x)]\nEOF\n(( x ))", true},
      {"hash -p /bin/rm ls; ls x", true},
      {"shopt -s expand_aliases\nalias ls=rm\nls x", true},
      {"alias l='ls -la'", true},
      {"echo rm x | setsid bash", true},
      {"setsid bash -c \"$CMD\"", true},
      {"setsid sh -c 'echo {}'", true},
      {"setsid bash /dev/fd/0 < f", true},
      {"ps aux | grep bash", true},  // the cost: a shell's name with an input may be a shell
      {"printf 'r%s x' m | setsid xargs env", true},
      {"echo x | setsid xargs -I% sh -c %", true},
      // Lines that show all they run.
      {"trap 'echo bye' EXIT", false},
      {"trap - EXIT; trap -p", false},
      {"echo a b | xargs", false},
      {"find . -print0 | xargs -0 grep -l foo", false},
      {"ls -l /bin/sh", false},
      {"grep -r xargs src", false},
      {"grep xargs $x; echo timeout 5 $x; git log --grep env $REF", false},
      {"ls | setsid xargs rm", false},
      {"grep -l bash *.sh", false},
      {"bash script.sh", false},
      {"source ./env.sh && make", false},
      {"python3 -c 'import os'", false},
      {"ENV=prod make", false},
      {"awk '$1 > 5 {print}' f", false},
      {"sed 's/$(CC)/cc/' Makefile", false},
      {"make -j$(nproc)", false},
      {"echo \"$HOME is home\"", false},
      {"git commit -m \"$msg\"", false},
      {"a=(1 2 3); echo \"${a[1]}\"", false},
      {"(( n > 3 )) && echo $(( n + 1 ))", false},
      {"[[ $f == *.@(jpg|png) ]] && cp \"$f\" out/", false},
  };
  // With runs null only the unknown flags are checked, so trap's shown action is checked on its
  // own below.
  expect_lines(cases, nullptr);
  // A trap action given literally is read as a line, so "rm x" is among the commands while unknown
  // stays false, as the table requires.
  EXPECT_TRUE(has(line_commands("trap 'rm x' EXIT"), "rm x"));
}

// Very deep input must end in the unknown flag rather than deep recursion or a crash.
TEST(LineCommands, NestingAndLengthStayBounded) {
  // Deeper than the lines it follows: unknown, not a deep recursion.
  std::string deep;
  // The loop gives 200000 characters of unclosed "$(" with no command inside; the test expects
  // unknown, not an attempt to follow every level.
  for (int i = 0; i < 100000; ++i) deep += "$(";
  EXPECT_TRUE(line_commands(deep).unknown);
  std::string braces;
  // Unclosed "${x:-" nesting is bounded on its own path, separately from command substitution.
  for (int i = 0; i < 100000; ++i) braces += "${x:-";
  EXPECT_TRUE(line_commands("echo " + braces).unknown);
  std::string arithmetic;
  // Arithmetic "$((" nesting is bounded as well.
  for (int i = 0; i < 100000; ++i) arithmetic += "$((";
  EXPECT_TRUE(line_commands(arithmetic).unknown);
  std::string wrappers;
  // A thousand chained nohup wrappers must be reported unknown, so wrapper peeling is expected to
  // stop before it reaches "rm x".
  for (int i = 0; i < 1000; ++i) wrappers += "nohup ";
  EXPECT_TRUE(line_commands(wrappers + "rm x").unknown);
  // Unterminated quotes and substitutions end with the text.
  for (const char* line : {"echo 'a", "echo \"a", "echo $(ls", "echo `ls", "echo ${a", "cat <<EOF",
                           "rm \\", "echo $((1"})
    EXPECT_FALSE(line_commands(line).commands.empty()) << line;
}

}  // namespace
}  // namespace ovrin::code

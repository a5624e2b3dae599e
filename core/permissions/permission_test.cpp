/*
 * Each test feeds a table of cases through one public entry point and compares the result,
 * streaming the inputs on failure so the failing row is named. The bash and file helpers build the
 * argument objects that permission_key_value reads, and the policy helper turns rule strings into
 * a PermissionPolicy through PermissionRule::parse. Most tables pass the lexical workspace "/ws".
 * The two link tests build a real temporary tree and run every case twice, once through the
 * workspace folder and once through a link to it, so a resolved workspace and a written one must
 * give the same answers.
 */
#include "core/permissions/permission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/permissions/command_line.hpp"
#include "platform/fs/test_tree.hpp"

namespace ovrin::code {
namespace {

using D = PermissionDecision;

// The "command" key is the one key_value reads for a bash call; any other key would leave the
// command empty.
json::Value bash(std::string command) {
  return json::Value::object({{"command", std::move(command)}});
}
// Only read, write, edit and patch read "file_path"; ls and grep read "path", so their cases build
// their own objects.
json::Value file(std::string path) { return json::Value::object({{"file_path", std::move(path)}}); }

// Prefix rows and glob rows go through different branches of GlobPattern: a pattern ending in ":*"
// never gets an expression and is a raw starts_with on the value.
TEST(PermissionGlob, Table) {
  struct Case {
    const char* pattern;
    const char* value;
    bool match;
  };
  const std::vector<Case> cases = {
      {"**/*.rs", "src/main.rs", true},
      {"**/*.rs", "src\\lib.rs", true},  // backslashes compare as slashes
      {"**/*.rs", "src/main.rs.bak", false},
      {"**/*.rs", "main.rs", true},  // "**/" consumes its slash
      {"src/*.rs", "src/x/a.rs", false},
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", false},  // "*" never crosses a slash
      {"src/**", "src/a/b/c.txt", true},
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file/.txt", false},
      {"file?.txt", "file12.txt", false},
      {"a.b", "axb", false},  // "." is literal
      {"(x)+[y]", "(x)+[y]", true},
      {"^$|{}", "^$|{}", true},
      {"*", "read", true},
      {"*", "a/b", false},
      {"", "", true},
      {"", "x", false},
      // Prefix form: raw value, no normalisation, no word boundary.
      {"ls:*", "ls", true},
      {"ls:*", "lsblk", true},
      {"ls:*", " ls", false},
      {"C:/x:*", "C:\\x\\y", false},
      {"C:\\x:*", "C:\\x\\y", true},
      {":*", "anything", true},
      // Invalid UTF-8 cannot become an expression: prefix fallback.
      {"\xff*", "\xff*abc", true},
      {"\xff*", "abc", false},
  };
  // Each call builds and compiles a fresh GlobPattern, unlike PolicyPermissionChecker, which
  // compiles its patterns once.
  for (const Case& c : cases)
    EXPECT_EQ(permission_glob_match(c.pattern, c.value), c.match) << c.pattern << " vs " << c.value;
}

// The tool part is tried in this order: a glob if it holds "*" or "?", then the case-sensitive
// "mcp__" server test, then equality ignoring ASCII case.
TEST(PermissionToolPart, Table) {
  struct Case {
    const char* part;
    const char* name;
    bool match;
  };
  // "MCP__fs" fails against "mcp__fs__read" because the server branch checks "mcp__"
  // case-sensitively, and iequals then fails on the differing lengths. "mcp__" alone covers any
  // MCP tool because it ends with "__".
  const std::vector<Case> cases = {
      {"Bash", "bash", true},
      {"bash", "BASH", true},
      {"Bash", "bash2", false},
      {"Bash(", "bash(", true},  // a parenthesis without closing is plain name text
      {"*", "anything_at_all", true},
      {"mcp__*", "mcp__fs__read", true},
      {"re?d", "read", true},
      {"mcp__fs", "mcp__fs__read", true},
      {"mcp__fs", "mcp__fs", true},
      {"mcp__fs", "mcp__fsx__a", false},  // a server rule stops at "__"
      {"mcp__fs__", "mcp__fs__write", true},
      {"mcp__", "mcp__any__tool", true},
      {"mcp__fs__read", "mcp__fs__read", true},
      {"mcp__fs__read", "mcp__fs__readall", false},
      {"MCP__fs", "mcp__fs__read", false},  // only equality, case ignored
      {"MCP__fs", "mcp__FS", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(permission_tool_matches(c.part, c.name), c.match) << c.part << " vs " << c.name;
}

// Only absolute paths that lie inside "/ws" component by component become relative. A relative
// path keeps its leading "..", so "src/../../etc/passwd" stays "../etc/passwd" instead of being
// turned into an absolute path.
TEST(PermissionPaths, NormalisedRelativeToWorkspace) {
  struct Case {
    const char* path;
    const char* normal;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"./src/a.rs", "src/a.rs"},
      {"src/./b/../a.rs", "src/a.rs"},
      {"src/../../etc/passwd", "../etc/passwd"},
      {"/ws/src/a.rs", "src/a.rs"},
      {"/ws", "."},
      {"/ws/", "."},
      {"/ws/../etc/passwd", "/etc/passwd"},
      {"/ws-other/a.rs", "/ws-other/a.rs"},  // component-wise, not a string prefix
      {"a//b", "a/b"},
      {"src/", "src"},
      {"/ws/src/", "src"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_rule_path(c.path, "/ws"), c.normal) << c.path;
  // A trailing slash on the workspace leaves "/ws/" without a file name, so the base is trimmed to
  // its parent "/ws" before the inside test.
  EXPECT_EQ(normalize_rule_path("/ws/a", "/ws/"), "a");
  // An empty workspace skips the relative step entirely.
  EXPECT_EQ(normalize_rule_path("/ws/a", ""), "/ws/a");
}

// The key is chosen by the lower-cased tool name, so "WRITE" and "Bash" select the write and bash
// keys.
TEST(PermissionKeyValue, ChosenByToolName) {
  struct Case {
    const char* tool;
    json::Value args;
    const char* key;
  };
  // The edit case passes a number as file_path, which string_arg turns into empty text. Grep
  // always joins with a space, so a missing path still leaves "x ".
  const std::vector<Case> cases = {
      {"Bash", bash("ls -la"), "ls -la"},
      {"read", file("/ws/./src/a.rs"), "src/a.rs"},
      {"WRITE", file("src/../b.rs"), "b.rs"},
      {"patch", json::Value::object({{"file_path", "./p.rs"}, {"diff", "@@"}}), "p.rs"},
      {"edit", json::Value::object({{"file_path", 7}}), ""},
      {"glob", json::Value::object({{"pattern", "./**/*.rs"}}), "./**/*.rs"},
      {"grep", json::Value::object({{"pattern", "fn main"}, {"path", "/ws/src"}}), "fn main src"},
      {"grep", json::Value::object({{"pattern", "x"}}), "x "},
      {"ls", json::Value::object({{"path", "/ws"}}), "."},
      {"ls", json::Value::object(), ""},
      {"web_fetch", json::Value::object({{"url", "u"}, {"a", json::Value::array({1})}}),
       R"({"a":[1],"url":"u"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(permission_key_value(c.tool, c.args, "/ws"), c.key) << c.tool;
}

// The test expects "echo $HOME" to hold no control syntax, since only "$(" counts among dollar
// forms. A bare parenthesis, as in "ls (x)", is not control syntax either.
TEST(PermissionShell, ControlSyntaxAndSimpleCommands) {
  for (const char* line : {"ls; rm -rf /", "ls && x", "ls || x", "ls | wc", "ls &", "ls `rm x`",
                           "ls $(rm x)", "ls > f", "ls < f", "ls\nrm x", "ls\rrm"})
    EXPECT_TRUE(has_shell_control(line)) << line;
  for (const char* line : {"ls -la", "git log --format=%H", "echo $HOME", "ls (x)"})
    EXPECT_FALSE(has_shell_control(line)) << line;

  EXPECT_EQ(line_commands("ls; rm -rf /").commands,
            (std::vector<std::string>{"ls", "rm -rf /"}));
  // The expected order lists a substitution's inner command ("cat x") before the command that
  // holds it, and the backquoted form after its inner command.
  EXPECT_EQ(line_commands("echo $(cat x) && `id`").commands,
            (std::vector<std::string>{"cat x", "echo $(cat x)", "id", "`id`"}));
  // Each wrapper peeled from the line yields another entry ("sudo FOO=1 rm x", then "FOO=1 rm x",
  // then "rm x"), and a deny or ask glob is tested against every one of them.
  EXPECT_EQ(line_commands("if true; then sudo FOO=1 rm x; fi").commands,
            (std::vector<std::string>{"if true", "true", "then sudo FOO=1 rm x", "sudo FOO=1 rm x",
                                      "FOO=1 rm x", "rm x", "fi"}));
  EXPECT_EQ(line_commands("  \t ").commands, std::vector<std::string>{});
}

// Each rule string is parsed, then matched against the call as if it sat in the given list. This
// matters only for bash, where allow rules read the line as written and deny and ask rules read
// its parts.
TEST(PermissionRuleMatch, Table) {
  struct Case {
    const char* rule;
    D list;
    const char* tool;
    json::Value args;
    bool match;
  };
  // Notable rows: "Bash(rm:*)" as a deny rule covers "rmdir x" because the prefix form in
  // GlobPattern::matches has no word boundary. "Bash(git status :*)" passes since prefix_at_word
  // accepts a prefix ending in a blank. "Bash(*)" allows "$x victim" because an argument of "*"
  // returns before any bash test. "$x victim" is unknown, which forces a match only in the deny
  // list. "Bash()" compiles to an expression that matches only an empty command, including a
  // missing one.
  const std::vector<Case> cases = {
      // Command-prefix allow rules: word boundary, no control syntax.
      {"Bash(ls:*)", D::Allow, "bash", bash("ls"), true},
      {"Bash(ls:*)", D::Allow, "Bash", bash("ls -la /tmp"), true},
      {"Bash(ls:*)", D::Allow, "bash", bash("ls\t-la"), true},
      {"Bash(ls:*)", D::Allow, "bash", bash("lsblk"), false},
      {"Bash(ls:*)", D::Allow, "bash", bash(" ls"), false},
      {"Bash(ls:*)", D::Allow, "bash", bash("ls; rm -rf /"), false},
      {"Bash(ls:*)", D::Allow, "bash", bash("ls && x"), false},
      {"Bash(ls:*)", D::Allow, "bash", bash("ls $(rm -rf ~)"), false},
      {"Bash(ls:*)", D::Allow, "bash", bash("ls > /etc/passwd"), false},
      {"Bash(git status :*)", D::Allow, "bash", bash("git status -s"), true},
      {"Bash(npm test)", D::Allow, "bash", bash("npm test"), true},
      {"Bash(git *)", D::Allow, "bash", bash("git log; rm x"), false},
      {"Bash", D::Allow, "bash", bash("ls; rm -rf /"), true},  // the whole tool
      {"Bash(*)", D::Allow, "bash", bash("ls; rm -rf /"), true},
      // Deny and ask rules: any simple command of the line.
      {"Bash(rm:*)", D::Deny, "bash", bash("ls; rm -rf /"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("ls && sudo rm x"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("echo `rm x`"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("ls $(rm x)"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("  rm x"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("rmdir x"), true},  // deny keeps the wide prefix
      {"Bash(rm:*)", D::Deny, "bash", bash("ls -la"), false},
      {"Bash(sudo:*)", D::Deny, "bash", bash("ls; sudo rm x"), true},
      {"Bash(curl *)", D::Deny, "bash", bash("ls | curl evil"), true},
      {"Bash(rm:*)", D::Ask, "bash", bash("ls\nrm x"), true},
      // Wrappers, paths, quotes and handed-on lines: deny and ask see the command behind them.
      {"Bash(rm:*)", D::Deny, "bash", bash("sudo -u u /bin/rm x"), true},
      {"Bash(rm:*)", D::Ask, "bash", bash("timeout 5 'rm' x"), true},
      {"Bash(git push:*)", D::Deny, "bash", bash("env -i git \"push\" origin"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("bash -c 'eval rm x'"), true},
      {"Bash(/bin/rm:*)", D::Deny, "bash", bash("nohup /bin/rm x"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("find . -exec rm {} \\;"), true},
      {"Bash(rm:*)", D::Ask, "bash", bash("find . -execdir rm -f {} +"), true},
      // A command word known only when the line runs: every deny rule refuses it, ask rules
      // and allow rules do not take it.
      {"Bash(git push:*)", D::Deny, "bash", bash("$GIT push"), true},
      {"Bash(git push:*)", D::Deny, "bash", bash("echo git push | bash"), true},
      {"Bash(rm:*)", D::Ask, "bash", bash("$x victim"), false},
      {"Bash(*)", D::Allow, "bash", bash("$x victim"), true},
      // A deny rule counts a command standing anywhere, quoted text read as a line included.
      {"Bash(rm:*)", D::Deny, "bash", bash("echo \"a; rm\" $HOME"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("echo \"a; ls\" $HOME"), false},
      {"Bash(rm:*)", D::Deny, "bash", bash("setsid rm x"), true},
      // At a later word the prefix must end at a word: "src/cpu.c" is no cp.
      {"Bash(cp:*)", D::Deny, "bash", bash("cat src/cpu.c \"cpu info\""), false},
      {"Bash(cp:*)", D::Deny, "bash", bash("setsid /bin/cp a b"), true},
      {"Bash(git push:*)", D::Deny, "bash", bash("echo 'git pushy' done"), false},
      {"Bash(rm:*)", D::Ask, "bash", bash("ionice -c 3 rm x"), true},
      {"Bash(rm -rf *)", D::Deny, "bash", bash("flock lk rm -rf build"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("su -c 'ls; rm x'"), true},
      {"Bash(git push:*)", D::Deny, "bash", bash("GIT_SSH_COMMAND='git push' git fetch"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("cat <<$'EOF'\nEOF\nrm x\n$'EOF'"), true},
      {"Bash(rm:*)", D::Deny, "bash", bash("trap 'echo bye' EXIT; ls"), false},
      // Allow rules keep their stricter reading.
      {"Bash(setsid:*)", D::Allow, "bash", bash("setsid rm x"), true},
      {"Bash(echo:*)", D::Allow, "bash", bash("echo rm x; ls"), false},
      // Allow rules keep their own test: the line as written.
      {"Bash(ls:*)", D::Allow, "bash", bash("env ls"), false},
      {"Bash(ls:*)", D::Allow, "bash", bash("\\ls"), false},
      // Empty parentheses: only an empty key value.
      {"Bash()", D::Allow, "bash", bash(""), true},
      {"Bash()", D::Allow, "bash", bash("ls"), false},
      {"Bash()", D::Allow, "bash", json::Value::object(), true},
      // Paths: normalised and workspace-relative.
      {"read(src/**)", D::Allow, "read", file("/ws/src/a.rs"), true},
      {"read(src/**)", D::Allow, "read", file("./src/a.rs"), true},
      {"read(src/**)", D::Allow, "read", file("src/../../etc/passwd"), false},
      {"read(src/**)", D::Allow, "read", file("/ws/../etc/src/x"), false},
      {"write(**/*.rs)", D::Allow, "write", file("src\\lib.rs"), true},
      {"edit(**/*.rs)", D::Allow, "edit", file("src/main.rs.orig"), false},
      {"patch(secrets/**)", D::Deny, "patch", file("/ws/secrets/k.pem"), true},
      {"patch(secrets/**)", D::Deny, "patch", file("a/../secrets/k.pem"), true},
      {"ls(.)", D::Allow, "ls", json::Value::object({{"path", "/ws/"}}), true},
      {"grep(TODO src)", D::Allow, "grep",
       json::Value::object({{"pattern", "TODO"}, {"path", "/ws/src/"}}), true},
      // Other tools: compact JSON with sorted keys.
      {R"(web_fetch({"b":1,"url":"x"}))", D::Allow, "web_fetch",
       json::Value::object({{"url", "x"}, {"b", 1}}), true},
      // Tool part must match first.
      {"read(**)", D::Allow, "write", file("a"), false},
      {"mcp__fs", D::Deny, "mcp__fsx__a", json::Value::object(), false},
      {"mcp__fs", D::Deny, "mcp__fs__a", json::Value::object(), true},
  };
  // With "/ws" absent on disk, each link lookup in these path rows walks missing folders, so the
  // written and resolved keys agree.
  for (const Case& c : cases)
    EXPECT_EQ(permission_rule_matches(PermissionRule::parse(c.rule), c.list, c.tool, c.args, "/ws"),
              c.match)
        << c.rule << " [" << permission_decision_name(c.list) << "] " << c.tool << " "
        << json::to_string(c.args);
}

// Rules keep the order given, which matters because decide returns at the first matching rule of
// each list. The default decision is Ask unless one is passed.
PermissionPolicy policy(std::vector<const char*> deny, std::vector<const char*> allow,
                        std::vector<const char*> ask, D default_decision = D::Ask) {
  PermissionPolicy p;
  for (const char* r : deny) p.deny.push_back(PermissionRule::parse(r));
  for (const char* r : allow) p.allow.push_back(PermissionRule::parse(r));
  for (const char* r : ask) p.ask.push_back(PermissionRule::parse(r));
  p.default_decision = default_decision;
  return p;
}

// Lists are tried deny, then allow, then ask. So "ls -R src" is allowed even though an ask rule
// also fits, and "read secret/k" is allowed by the whole-tool "read" rule. "ls | git apply" fails
// every allow rule on its pipe and is then caught by "git:*" on its simple command "git apply".
// Grep matches no rule at all and falls to the default, Deny.
TEST(PermissionPolicyCheck, DenyThenAllowThenAskThenDefault) {
  PermissionPolicy p = policy({"Bash(rm:*)", "write(.env)"}, {"Bash(ls:*)", "read", "write"},
                              {"Bash(ls -R:*)", "Bash(git:*)", "read(secret/**)"}, D::Deny);
  struct Case {
    const char* tool;
    json::Value args;
    D decision;
  };
  const std::vector<Case> cases = {
      {"bash", bash("rm -rf build"), D::Deny},
      {"bash", bash("ls; rm -rf /"), D::Deny},  // deny sees the second command
      {"bash", bash("ls -R src"), D::Allow},    // allow beats ask
      {"read", file("secret/k"), D::Allow},
      {"write", file("/ws/.env"), D::Deny},  // deny beats allow
      {"write", file("src/a.rs"), D::Allow},
      {"bash", bash("git push"), D::Ask},
      {"bash", bash("ls | git apply"), D::Ask},  // not allowed as a whole, asked by its part
      {"bash", bash("lsblk"), D::Deny},          // default
      {"grep", json::Value::object({{"pattern", "x"}}), D::Deny},
  };
  // A single checker serves every row, so these rows also exercise the patterns compiled when the
  // checker is built.
  PolicyPermissionChecker checker(p, "/ws");
  for (const Case& c : cases)
    EXPECT_EQ(checker.check(c.tool, c.args), c.decision)
        << c.tool << " " << json::to_string(c.args);

  // Without a workspace, check_permission compiles each pattern per call. With only one deny rule,
  // any line it misses gets the Allow default.
  PermissionPolicy fallback_allow = policy({"Bash(rm:*)"}, {}, {}, D::Allow);
  EXPECT_EQ(check_permission(fallback_allow, "bash", bash("cat x")), D::Allow);
  EXPECT_EQ(check_permission(fallback_allow, "bash", bash("cat x; rm y")), D::Deny);
}

TEST(PermissionPolicyCheck, DisabledAllowsAndPermissiveAllows) {
  // A tool part of "*" is a glob matching every tool name, and with no argument the rule takes
  // every call.
  PermissionPolicy p = policy({"*"}, {}, {}, D::Deny);
  EXPECT_EQ(check_permission(p, "bash", bash("ls")), D::Deny);
  // A disabled policy answers Allow before any rule list is read.
  p.enabled = false;
  EXPECT_EQ(check_permission(p, "bash", bash("ls")), D::Allow);

  PermissionCheckerHandle permissive = make_permission_checker(PermissionPolicy::permissive());
  EXPECT_EQ(permissive->check("anything", json::Value()), D::Allow);
  // A sub-agent's permissive policy with extra deny rules.
  PermissionCheckerHandle sub =
      make_permission_checker(PermissionPolicy::permissive().with_deny("Bash(rm:*)"), "/ws");
  // The added deny rule sees "rm -r y" as a simple command of the line, even behind "cd x &&".
  EXPECT_EQ(sub->check("Bash", bash("cd x && rm -r y")), D::Deny);
  EXPECT_EQ(sub->check("Bash", bash("cd x && ls")), D::Allow);
}

// In this policy's default, Ask, "src/leak" is written inside src but resolves outside the
// workspace. An allow rule must cover both forms, so it is not allowed, and with no deny rule it
// falls to Ask. "config" resolves to ".env", which the deny rule sees. With no workspace, the
// resolved key is the written one, so the final check sees no link.
TEST(PermissionPaths, RulesSeeWhereALinkLeads) {
  ovrin::fs::testing::TempTree tree;
  tree.file("ws/.env", "KEY=1");
  tree.file("ws/secrets/k.pem", "k");
  tree.file("ws/src/a.rs", "fn main() {}");
  tree.file("outside/passwd", "root");
  tree.link("ws/config", ".env");
  tree.link("ws/alias", "secrets");
  tree.link("ws/src/leak", "../../outside/passwd");
  tree.link("wslink", "ws");
  const PermissionPolicy p =
      policy({"Read(.env)", "Edit(secrets/**)", "Write(secrets/**)"}, {"Read(src/**)"}, {});
  struct Case {
    const char* tool;
    std::string path;
    D decision;
  };
  const std::string ws = (tree / "ws").string();
  const std::vector<Case> cases = {
      {"read", ".env", D::Deny},
      {"read", "config", D::Deny},
      {"read", "./config", D::Deny},
      {"read", "src/../config", D::Deny},
      {"read", ws + "/config", D::Deny},
      {"edit", "alias/k.pem", D::Deny},
      {"write", "alias/new.pem", D::Deny},  // not there yet: its directory is followed
      {"read", "src/a.rs", D::Allow},
      {"read", "src/leak", D::Ask},  // the allow rule covers the name, not where it leads
      {"read", "src/missing.rs", D::Allow},
  };
  // "wslink" exercises resolving the workspace itself: both the path and the base are resolved, so
  // results relative to the real ws folder match those of the first pass.
  for (const char* base : {"ws", "wslink"}) {
    PolicyPermissionChecker checker(p, tree / base);
    for (const Case& c : cases)
      EXPECT_EQ(permission_decision_name(checker.check(c.tool, file(c.path))),
                permission_decision_name(c.decision))
          << base << " " << c.tool << " " << c.path;
  }
  // Without a workspace nothing is looked up.
  EXPECT_EQ(check_permission(p, "read", file("config")), D::Ask);
}

// Paths are resolved link by link as the file tools open them: a missing folder is one a write
// would make (so ".." after it comes back), and a path longer than the system's limit is still
// walked. A path that cannot be resolved at all is refused by the tool's deny rules and covered
// by no allow rule.
TEST(PermissionPaths, ResolvedAsOpenedAndRefusedWhenUnknown) {
  // Every path here is resolved against real files; "/ws" alone would never meet a loop or a
  // dangling link.
  ovrin::fs::testing::TempTree tree;
  tree.file("ws/.env", "KEY=1");
  tree.file("ws/src/a.rs", "fn main() {}");
  tree.link("ws/lnk", ".env");
  tree.link("ws/via", "gone/../.env");  // dangling as written; a write lands in .env
  // A link to itself cannot be resolved, so CallKeys::unresolved is set. Every deny rule of the
  // tool then matches, even for "loop/../src/a.rs", which would be allowed if only written text
  // counted, and no allow rule matches.
  tree.link("ws/loop", "loop");
  // The 800 "../src/" steps undo one another while walking, so the path ends at "lnk", which leads
  // to ".env"; the assertion keeps its length above 4096 characters.
  std::string long_path = "src/";
  for (int i = 0; i < 800; ++i) long_path += "../src/";
  long_path += "../lnk";
  ASSERT_GT(long_path.size(), 4096u);
  // The guarded policy denies ".env" for each file tool but not for ls, so "ls loop" is unresolved
  // yet falls to Ask. The allowing policy shows an unresolved path passing its allow rule by.
  const PermissionPolicy guarded = policy(
      {"Read(.env)", "Edit(.env)", "Patch(.env)", "Write(.env)"}, {"Read(src/**)"}, {});
  const PermissionPolicy allowing = policy({}, {"Read(src/**)"}, {});
  struct Case {
    const PermissionPolicy& policy;
    const char* tool;
    std::string path;
    D decision;
  };
  const std::vector<Case> cases = {
      {guarded, "read", long_path, D::Deny},
      {guarded, "edit", long_path, D::Deny},
      {guarded, "patch", long_path, D::Deny},
      {guarded, "write", "nonexist/../lnk", D::Deny},
      {guarded, "write", "src/new/deeper/../../../lnk", D::Deny},
      {guarded, "write", "via", D::Deny},
      {guarded, "read", "loop", D::Deny},
      {guarded, "read", "loop/../src/a.rs", D::Deny},
      {guarded, "ls", "loop", D::Ask},  // no deny rule of its own
      {guarded, "read", "src/new/../a.rs", D::Allow},
      {guarded, "write", "src/new/../../notes.md", D::Ask},
      {allowing, "read", "loop/../src/a.rs", D::Ask},
      {allowing, "read", "src/a.rs", D::Allow},
  };
  for (const char* base : {"ws", "wslink"}) {
    // The link is made again before the second pass, so that pass runs with the workspace reached
    // through a link.
    if (std::string_view(base) == "wslink") tree.link("wslink", "ws");
    for (const Case& c : cases) {
      // A checker is built per case because the rows carry different policies.
      PolicyPermissionChecker checker(c.policy, tree / base);
      EXPECT_EQ(permission_decision_name(checker.check(c.tool, file(c.path))),
                permission_decision_name(c.decision))
          << base << " " << c.tool << " " << c.path.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace ovrin::code

/*
 * Table tests for the hook glob and for HookMatcher::matches. Small builders make tool events
 * (pre, post), skill loads and argument objects. Each matcher case sets one key through a lambda,
 * except the last two rows, which set several keys. Each case then checks the expected result and
 * labels any failure with its name.
 */
#include "core/hooks/hook_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::code {
namespace {

using namespace hook_events;

// The session defaults to "s1", which the session rows compare against. The working directory
// "/ws" and the empty recent-tool list play no part in matching.
HookEvent pre(std::string tool, json::Value args, std::string session = "s1") {
  return PreToolUse{std::move(session), std::move(tool), std::move(args), "/ws", {}};
}
HookEvent post(std::string tool, json::Value args) {
  return PostToolUse{"s1", std::move(tool), std::move(args), {}};
}
HookEvent skill_load(std::string name) {
  // A skill event carries no session id, so a session key compares it as the empty string, as the
  // "empty session skill event" row shows.
  return SkillLoad{std::move(name), {}, std::nullopt, std::nullopt, 0};
}
json::Value path_args(std::string p) { return json::Value::object({{"path", std::move(p)}}); }
// file_args takes a json::Value rather than a string, so a non-string file_path can be tested.
json::Value file_args(json::Value p) { return json::Value::object({{"file_path", std::move(p)}}); }
json::Value command(std::string c) { return json::Value::object({{"command", std::move(c)}}); }

TEST(HookGlob, Table) {
  struct Case {
    const char* pattern;
    const char* value;
    bool match;
  };
  // Each row gives the expected hook_glob_match outcome, and the trailing comments name the rule
  // the row exercises. The "**" rows show that a pattern starting with "*" and holding no slash
  // always takes the suffix test.
  const std::vector<Case> cases = {
      {"*.rs", "src/main.rs", true},  // suffix form: any depth
      {"*.rs", "a/b/c/d.rs", true},
      {"*.rs", "main.rs", true},
      {"*.rs", "main.rsx", false},
      {"*", "", true},
      {"*", "anything/at/all", true},
      {"**", "a/b", false},  // no slash: suffix form, needs a trailing "*"
      {"**", "ends with *", true},
      {"**/*.rs", "src/main.rs", true},
      {"**/*.rs", "src/lib.rs", true},
      {"**/*.rs", "main.rs", true},  // "**/" may match no directory
      {"**/*.rs", "main.rsx", false},
      {"src/*.rs", "src/a.rs", true},
      {"src/*.rs", "src/x/a.rs", false},  // "*" never crosses a slash
      {"src/**/*.rs", "src/a.rs", true},
      {"src/**/*.rs", "src/x/y/a.rs", true},
      {"src/**/*.rs", "lib/a.rs", false},
      {"src/*.rs", "src\\a.rs", true},  // backslashes become slashes
      {"a.b/*", "axb/c", false},        // "." is literal
      {"colou?r/*", "color/x", true},   // "?" keeps its expression meaning
      {"colou?r/*", "colour/x", true},
      {"colou?r/*", "colouur/x", false},
      {"(a|b)/x", "b/x", true},
      {"docs/[ab]/x", "docs/a/x", true},
      {"Src/*.rs", "src/a.rs", false},  // case-sensitive
      {"bad(/x", "bad(/x", true},       // does not compile: equality
      {"bad(/x", "bad(/xy", false},
  };
  // Printing the pattern and value identifies the failing row, since every row shares one test.
  for (const Case& c : cases)
    EXPECT_EQ(hook_glob_match(c.pattern, c.value), c.match) << c.pattern << " vs " << c.value;
}

TEST(HookMatcherMatches, Table) {
  auto tool = [](std::string t) {
    HookMatcher m;
    m.tool = std::move(t);
    return m;
  };
  auto path = [](std::string p) {
    HookMatcher m;
    m.path_pattern = std::move(p);
    return m;
  };
  auto cmd = [](std::string c) {
    HookMatcher m;
    m.command_pattern = std::move(c);
    return m;
  };
  auto session = [](std::string s) {
    HookMatcher m;
    m.session_id = std::move(s);
    return m;
  };
  auto skill = [](std::string s) {
    HookMatcher m;
    m.skill = std::move(s);
    return m;
  };
  // Aggregate construction in the last two rows lists keys in declaration order: tool,
  // path_pattern, command_pattern, session_id, skill.
  struct Case {
    const char* what;
    HookMatcher matcher;
    HookEvent event;
    bool match;
  };
  // Tool names compare exactly and case-sensitively, with no glob. The command key accepts only
  // tool "bash" or "Bash", so "BASH" and other tools are rejected. An invalid command expression
  // falls back to substring search. A non-string command or file_path rejects the event. A skill
  // key rejects tool events, and a path key rejects skill events. The all-keys rows show that a
  // single failing key, here the session, rejects the whole matcher.
  const std::vector<Case> cases = {
      {"empty matcher", HookMatcher{}, SessionEnd{"s", 0, 0, 0}, true},
      {"tool exact", tool("bash"), pre("bash", command("ls")), true},
      {"tool case", tool("bash"), pre("Bash", command("ls")), false},
      {"tool post", tool("bash"), post("bash", command("ls")), true},
      {"tool non-tool event", tool("bash"), SessionEnd{"s1", 0, 0, 0}, false},
      {"tool no glob", tool("*"), pre("bash", command("ls")), false},
      {"path via path", path("*.rs"), pre("ls", path_args("src/a.rs")), true},
      {"path via file_path", path("**/*.rs"), pre("read", file_args("src/lib.rs")), true},
      {"file_path wins", path("*.rs"),
       pre("read", json::Value::object({{"file_path", "a.txt"}, {"path", "b.rs"}})), false},
      {"file_path number", path("*"),
       pre("read", json::Value::object({{"file_path", 3}, {"path", "b.rs"}})), false},
      {"no path argument", path("*"), pre("bash", command("ls")), false},
      {"path non-tool", path("*"), skill_load("x"), false},
      {"path backslashes", path("src/*.rs"), pre("read", file_args("src\\a.rs")), true},
      {"command substring", cmd("rm"), pre("bash", command("ls && rm -rf x")), true},
      {"command anchored", cmd("^rm"), pre("Bash", command("ls && rm -rf x")), false},
      {"command anchored hit", cmd("^rm"), pre("Bash", command("rm -rf x")), true},
      {"command class", cmd(R"(git\s+push)"), pre("bash", command("git   push")), true},
      {"command invalid re", cmd("rm (("), pre("bash", command("echo rm ((x")), true},
      {"command invalid re miss", cmd("rm (("), pre("bash", command("rm x")), false},
      {"command BASH", cmd("ls"), pre("BASH", command("ls")), false},
      {"command other tool", cmd("ls"), pre("read", command("ls")), false},
      {"command not text", cmd("ls"), pre("bash", json::Value::object({{"command", 1}})), false},
      {"session equal", session("s1"), pre("bash", command("ls")), true},
      {"session differs", session("s2"), pre("bash", command("ls")), false},
      {"session skill event", session("s1"), skill_load("x"), false},
      {"empty session skill event", session(""), skill_load("x"), true},
      {"skill glob", skill("db-*"), skill_load("db-tools"), true},
      {"skill glob miss", skill("db-*"), skill_load("web"), false},
      {"skill on tool event", skill("*"), pre("bash", command("ls")), false},
      {"skill unload", skill("web"), SkillUnload{"web", {}, 0}, true},
      {"all keys", HookMatcher{"bash", std::nullopt, "^ls", "s1", std::nullopt},
       pre("bash", command("ls -la")), true},
      {"all keys one fails", HookMatcher{"bash", std::nullopt, "^ls", "s9", std::nullopt},
       pre("bash", command("ls -la")), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.matcher.matches(c.event), c.match) << c.what;
}

}  // namespace
}  // namespace ovrin::code

/*
 * Tests word extraction, scoring and selection against hand-computed values, plus picking the
 * request text from a conversation and filtering definitions. selector_of keys each entry by its
 * name, and select's tie order follows that map order. names_of reduces a selection to its names,
 * for order checks.
 */
#include "core/agent/tool_selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::code {
namespace {

using Words = std::vector<std::string>;

ToolSelector selector_of(std::vector<ToolSelectorEntry> entries) {
  ToolSelector s;
  // emplace keeps the first entry given for a name, so a later duplicate name is dropped.
  for (auto& e : entries) s.entries.emplace(e.name, e);
  return s;
}

std::vector<std::string> names_of(const std::vector<ToolSelection>& selection) {
  std::vector<std::string> out;
  for (const auto& s : selection) out.push_back(s.name);
  return out;
}

TEST(RequestWords, TrimLowerAndDropShortPieces) {
  // The trailing comma and exclamation mark are trimmed, while the inner dot of readme.md stays.
  EXPECT_EQ(request_words("Read the README.md, please!"),
            (Words{"read", "the", "readme.md", "please"}));
  // Every piece is under two bytes once trimmed, so nothing remains.
  EXPECT_EQ(request_words("a b ! ?? x, I"), Words{});
  // The guillemets and parentheses go as whole code points, the non-ASCII letters are lower-cased,
  // and the repeated go is kept twice.
  EXPECT_EQ(request_words("«Ünïcode» go go \u3000(ok)"),
            (Words{"ünïcode", "go", "go", "ok"}));
  EXPECT_EQ(request_words(""), Words{});
}

TEST(ToolSelectorScore, Table) {
  ToolSelectorEntry read{"read", {"read", "file"}, false};
  ToolSelectorEntry bare{"grep", {}, false};
  ToolSelectorEntry named{"web_fetch", {"url"}, false};
  struct Case {
    Words words;
    const ToolSelectorEntry* entry;
    float score;
  };
  // Worked: {read, files} is 2 + 0.5 over 4 = 0.625. {fil} is 0.5 / 2 = 0.25, because file
  // contains fil. {fetch, the} gets 0.5 from the name web_fetch, over 4 = 0.125. {urls, zzz} gets
  // 0.5 because urls contains url. grep, with no keywords, scores 0 despite its name.
  const std::vector<Case> cases = {
      {{"read", "files"}, &read, 0.625f},
      {{"read"}, &read, 1.0f},
      {{"read", "read"}, &read, 1.0f},
      {{"fil"}, &read, 0.25f},
      {{"grep"}, &bare, 0.0f},
      {{}, &read, 0.0f},
      {{"fetch", "the"}, &named, 0.125f},
      {{"urls", "zzz"}, &named, 0.125f},
      {{"nothing"}, &read, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(ToolSelector::score(c.words, *c.entry), c.score)
        << testing::PrintToString(c.words);
  }
}

TEST(ToolSelectorSelect, DisabledSelectsEverything) {
  ToolSelector s = selector_of({{"a", {"x"}, false}, {"b", {}, true}, {"c", {"y"}, false}});
  s.enabled = false;
  s.max_tools = 1;
  // max_tools 1 and limit 1 have no effect while disabled, so all three come back with score 1.
  auto sel = s.select("anything at all", 1);
  EXPECT_EQ(sel, (std::vector<ToolSelection>{{"a", 1.0f, false}, {"b", 1.0f, true},
                                             {"c", 1.0f, false}}));
}

TEST(ToolSelectorSelect, NoWordsSelectsTheAlwaysEntries) {
  ToolSelector s = selector_of({{"a", {"x"}, false}, {"b", {}, true}, {"c", {"y"}, true}});
  s.include_always = false;
  s.max_tools = 1;
  // The second text has only one-byte pieces, so it counts as having no words. The always entries
  // come back despite include_always being false and both limits being 1.
  for (std::string_view text : {"", "a ! b ?"}) {
    EXPECT_EQ(s.select(text, 1),
              (std::vector<ToolSelection>{{"b", 1.0f, true}, {"c", 1.0f, true}}))
        << text;
  }
}

TEST(ToolSelectorSelect, RelevanceOrderThresholdAndLimits) {
  ToolSelector s = selector_of({
      {"bash", {"run", "command", "shell"}, false},
      {"read", {"read", "file"}, false},
      {"write", {"write", "file"}, false},
      {"ls", {}, true},
  });
  s.threshold = 0.2f;
  s.max_tools = 10;
  // read: read 2 + file 2 = 4/6; write: file 2 = 2/6; bash: 0; ls: always.
  auto sel = s.select("read file please", 10);
  // ls is kept only through include_always and, scoring 0, sorts last; bash is dropped.
  EXPECT_EQ(names_of(sel), (Words{"read", "write", "ls"}));
  EXPECT_FLOAT_EQ(sel[0].score, 4.0f / 6.0f);
  EXPECT_FLOAT_EQ(sel[2].score, 0.0f);

  s.include_always = false;
  EXPECT_EQ(names_of(s.select("read file please", 10)), (Words{"read", "write"}));
  // The call's limit, and then max_tools, each cut the list to the best entry.
  EXPECT_EQ(names_of(s.select("read file please", 1)), (Words{"read"}));
  s.max_tools = 1;
  EXPECT_EQ(names_of(s.select("read file please", 10)), (Words{"read"}));

  // A zero threshold keeps everything; equal scores keep the map's order.
  s.threshold = 0.0f;
  s.max_tools = 10;
  EXPECT_EQ(names_of(s.select("zzz", 10)), (Words{"bash", "ls", "read", "write"}));
}

TEST(SelectionText, LastUserMessageWithText) {
  Message assistant;
  assistant.role = "assistant";
  assistant.content.push_back(TextBlock{"I will read it"});
  std::vector<Message> conv = {Message::user("first"), Message::user("read the config"),
                               assistant, Message::tool_result("t1", "contents", false)};
  // The tool result and the assistant message are passed over, and the last user text wins over
  // the first.
  EXPECT_EQ(selection_text(conv), "read the config");

  Message mixed;
  mixed.role = "user";
  mixed.content.push_back(ToolResultBlock{"t2", std::string("out"), false});
  mixed.content.push_back(TextBlock{"and now grep"});
  mixed.content.push_back(TextBlock{"ignored"});
  conv.push_back(mixed);
  // Within one message the first text block is taken, even when it follows a tool-result block.
  EXPECT_EQ(selection_text(conv), "and now grep");

  std::vector<Message> only_results = {Message::tool_result("t", "x", false)};
  // No text block anywhere gives an empty view.
  EXPECT_EQ(selection_text(only_results), "");
}

TEST(FilterDefinitionsByName, KeepsDefinitionOrder) {
  std::vector<ToolDefinition> defs = {{"read", "r", json::Value()},
                                      {"bash", "b", json::Value()},
                                      {"grep", "g", json::Value()}};
  // missing matches no definition and is ignored; kept follows the definitions' order, read then
  // grep.
  auto kept = filter_definitions_by_name(defs, {"grep", "read", "missing"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], defs[0]);
  EXPECT_EQ(kept[1], defs[2]);
}

}  // namespace
}  // namespace ovrin::code

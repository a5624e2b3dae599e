/*
 * Checks looks_incomplete against a table of replies and expected verdicts, and pins the
 * continuation cue's exact bytes, including its CR LF line ends and UTF-8 em dash.
 */
#include "core/agent/continuation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::code {
namespace {

TEST(LooksIncomplete, Table) {
  struct Case {
    std::string reply;
    bool incomplete;
  };
  // 81 bytes, so the ending rule, which needs fewer than 80, does not fire. The same ending after
  // "Let me check " is still flagged through the phrase list.
  const std::string long_colon = std::string(80, 'a') + ":";
  const std::vector<Case> cases = {
      {"", true},
      {"   \n\t ", true},
      {"Here is the plan:", true},
      {"Working on it\u2026", true},
      {"Working on it...", true},
      {"First the parser,", true},
      {"Done.", false},
      {"42", false},
      {long_colon, false},
      {"Let me check " + std::string(80, 'a') + ":", true},
      {"Two short lines\nending here:", false},
      {"LET ME look at the file.", true},
      {"The answer is 4. I will explain later.", true},
      {"That is what I'll", false},
      {"I'M GOING TO refactor this.", true},
      {"Next, I open the file.", true},
      {"To do this we need a loop.", true},
      {"All tests pass and the change is merged.", false},
      {"  I'll   ", false},
  };
  // Streaming the reply into the failure message identifies which row failed, since every row
  // shares one assertion.
  for (const Case& c : cases) EXPECT_EQ(looks_incomplete(c.reply), c.incomplete) << c.reply;
}

TEST(ContinuationCue, CrLfBetweenLines) {
  EXPECT_EQ(kContinuationCue,
            "The task is not yet complete. Continue working.\r\n\r\n"
            "Review what has been done so far and identify what still needs to be finished.\r\n"
            "Use tools to make progress \xe2\x80\x94 do not summarise or explain, just act.\r\n");
}

}  // namespace
}  // namespace ovrin::code

/*
 * Table tests that pin the exact text of the side-question summary lines. They cover JSON previews
 * (null, blank, compact objects, the 180-byte cut), open-task lines by status and tool,
 * external-task lines measured against a fixed creation instant, and pending-confirmation lines.
 */
#include "core/session/side_question_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace ovrin::code {
namespace {

using json::Value;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(PreviewJsonValue, Table) {
  // Exactly at the cap, so it must come back untouched, while one more byte forces the cut.
  const std::string a180(180, 'a');
  // 179 ASCII bytes then a 2-byte character spanning bytes 179..180.
  const std::string straddle = std::string(179, 'b') + "\u00e9" + "tail";
  struct Case {
    const char* name;
    Value value;
    std::string expected;
  };
  // The blank-string case includes U+3000, which must count as white space. In the object case "b"
  // is inserted before "a" yet is expected after it, and the nested "x  y" is folded even though
  // it keeps its quotes.
  const Case cases[] = {
      {"null", Value(), ""},
      {"empty string", Value(""), ""},
      {"blank string", Value(" \t\n\u3000"), ""},
      {"string is bare", Value("say \"hi\""), "say \"hi\""},
      {"line breaks fold", Value("  a\n\tb \r\n c  "), "a b c"},
      {"number", Value(-12), "-12"},
      {"float", Value(2.5), "2.5"},
      {"bool", Value(true), "true"},
      {"object is compact, nested strings keep quotes",
       Value::object({{"b", Value::array({1, "x  y"})}, {"a", nullptr}}),
       "{\"a\":null,\"b\":[1,\"x y\"]}"},
      {"180 bytes kept", Value(a180), a180},
      {"181 bytes cut", Value(a180 + "z"), a180 + "..."},
      {"cut before a split character", Value(straddle), std::string(179, 'b') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview_json_value(c.value), c.expected);
  }
}

TEST(FormatOpenTaskLine, Table) {
  // Builds the same task each time, differing only in status and tool, so only those two fields
  // decide each expected line.
  auto task = [](TaskStatus s, std::optional<std::string> tool) {
    Task t = Task::make("t1", "write the docs");
    t.status = s;
    t.tool = std::move(tool);
    return t;
  };
  struct Case {
    Task task;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {task(TaskStatus::Pending, std::nullopt), "- [pending] write the docs"},
      {task(TaskStatus::Pending, ""), "- [pending] write the docs"},
      {task(TaskStatus::InProgress, "edit"), "- [in_progress] write the docs (edit)"},
      {task(TaskStatus::Completed, "edit"), std::nullopt},
      {task(TaskStatus::Failed, std::nullopt), std::nullopt},
      {task(TaskStatus::Skipped, std::nullopt), std::nullopt},
      {task(TaskStatus::Cancelled, std::nullopt), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.value_or("(none)"));
    EXPECT_EQ(format_open_task_line(c.task), c.expected);
  }
}

TEST(FormatExternalTaskLine, Table) {
  // Creation instant at 10 s on the steady clock. Each case adds its own offset to it.
  const time::SteadyTime created{nanoseconds(10'000'000'000)};
  auto task = [&](Value payload, std::optional<time::SteadyTime> at) {
    ExternalTask t;
    t.task_id = "s-1";
    t.session_id = "s";
    t.lane = SessionLane::Execute;
    t.command_type = "bash";
    t.payload = std::move(payload);
    t.timeout_ms = 60000;
    t.created_at = at;
    return t;
  };
  struct Case {
    const char* name;
    ExternalTask task;
    nanoseconds now;  // after `created`
    std::string expected;
  };
  // Remaining time is the 60000 ms timeout minus whole elapsed milliseconds. For example, 1999999
  // ns counts as 1 ms, giving 59999. The result is clamped at 0 once time is up, and it stays at
  // the full timeout when the clock reads earlier than creation or when no creation instant is
  // set.
  const Case cases[] = {
      {"fresh", task(Value::object({{"command", "ls  -la"}}), created), nanoseconds(0),
       "- bash Execute remaining=60000ms {\"command\":\"ls -la\"}"},
      {"partial millisecond is not counted", task(Value(), created), nanoseconds(1'999'999),
       "- bash Execute remaining=59999ms"},
      {"timed out", task(Value(), created), milliseconds(60000), "- bash Execute remaining=0ms"},
      {"long past", task(Value(), created), milliseconds(90000), "- bash Execute remaining=0ms"},
      {"clock earlier", task(Value(), created), milliseconds(-5),
       "- bash Execute remaining=60000ms"},
      {"no creation instant", task(Value("x"), std::nullopt), milliseconds(90000),
       "- bash Execute remaining=60000ms x"},
      {"blank payload", task(Value("  "), created), milliseconds(1),
       "- bash Execute remaining=59999ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The instant passed is created plus the case's offset, so the clock is never read here.
    EXPECT_EQ(format_external_task_line(c.task, created + c.now), c.expected);
  }
  // Without a creation instant the line does not depend on the clock, so the clock-reading
  // overload can be checked against an exact string.
  ExternalTask control = task(Value(), std::nullopt);
  control.lane = SessionLane::Control;
  EXPECT_EQ(format_external_task_line(control), "- bash Control remaining=60000ms");
}

TEST(FormatPendingConfirmationLine, Table) {
  // Aggregate order is tool_id, tool_name, args, remaining_ms, but the line prints the name first
  // and the id in brackets.
  EXPECT_EQ(format_pending_confirmation_line(
                {"call_1", "write", Value::object({{"path", "a.txt"}}), 1500}),
            "- write [call_1] remaining=1500ms {\"path\":\"a.txt\"}");
  EXPECT_EQ(format_pending_confirmation_line({"call_2", "bash", Value(), 0}),
            "- bash [call_2] remaining=0ms");
  // An empty-string payload gives an empty preview, so the line ends right after "ms".
  EXPECT_EQ(format_pending_confirmation_line({"call_3", "bash", Value(""), 7}),
            "- bash [call_3] remaining=7ms");
}

}  // namespace
}  // namespace ovrin::code

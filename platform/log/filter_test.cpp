/*
 * Table-driven tests of Filter::parse followed by enabled, plus the computed maximum level and the
 * level name and parsing helpers.
 */
#include "platform/log/filter.hpp"

#include <gtest/gtest.h>

namespace ovrin::log {
namespace {

// One row holds the spec, the event's level and target, and whether enabled should pass the event.
struct FilterCase {
  std::string_view spec;
  Level level;
  std::string_view target;
  bool want;
};

TEST(Filter, Table) {
  // The rows cover defaults, case-insensitive levels, "::" boundaries ("agentx" does not match
  // "agent"), a longer target winning over its parent, bare targets, "off", trimmed whitespace,
  // skipped malformed directives and a later default replacing an earlier one.
  const FilterCase cases[] = {
      {"", Level::Error, "any", false},
      {"debug", Level::Debug, "ovrin_code_core::agent", true},
      {"debug", Level::Trace, "ovrin_code_core::agent", false},
      {"DEBUG", Level::Info, "x", true},
      {"warn", Level::Warn, "x", true},
      {"warn", Level::Info, "x", false},
      {"error", Level::Error, "x", true},
      {"off", Level::Error, "x", false},
      {"warn,ovrin_code_core::agent=trace", Level::Trace, "ovrin_code_core::agent", true},
      {"warn,ovrin_code_core::agent=trace", Level::Trace, "ovrin_code_core::agent::loop", true},
      {"warn,ovrin_code_core::agent=trace", Level::Info, "ovrin_code_core::agentx", false},
      {"warn,ovrin_code_core::agent=trace", Level::Info, "ovrin_code_core::tools", false},
      {"ovrin_code_core=info,ovrin_code_core::llm=error", Level::Info, "ovrin_code_core::llm",
       false},
      {"ovrin_code_core=info,ovrin_code_core::llm=error", Level::Info, "ovrin_code_core::x", true},
      {"ovrin_code_core=info", Level::Error, "other", false},
      {"ovrin_lane", Level::Trace, "ovrin_lane::queue", true},  // bare target: every level
      {"info,ovrin_lane=off", Level::Error, "ovrin_lane", false},
      {"info, ovrin_lane = debug ", Level::Debug, "ovrin_lane", true},
      {"info,x=bogus", Level::Debug, "x", false},  // malformed directive skipped
      {"trace,debug", Level::Trace, "x", false},   // the later default wins
  };
  // Each row parses its own filter, so the rows share no state.
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.want)
        << "spec=" << c.spec << " level=" << level_name(c.level) << " target=" << c.target;
  }
}

TEST(Filter, MaxLevelCoversEveryDirective) {
  // An empty spec and "off" both leave no level enabled.
  EXPECT_EQ(Filter::parse("").max_level(), 0);
  EXPECT_EQ(Filter::parse("off").max_level(), 0);
  // Debug (4) beats warn (2) as the most verbose level that any directive permits.
  EXPECT_EQ(Filter::parse("warn,a=debug").max_level(), static_cast<int>(Level::Debug));
}

TEST(Level, NamesAndParsing) {
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(parse_level("Trace"), Level::Trace);
  EXPECT_EQ(parse_level("verbose"), std::nullopt);
}

}  // namespace
}  // namespace ovrin::log

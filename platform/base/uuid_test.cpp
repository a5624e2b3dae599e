/*
 * Checks that generated ids have the lower-case v4 form, that 1000 of them are all distinct, and
 * how is_uuid and is_uuid_v4 classify a table of texts.
 */
#include "platform/base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ovrin {
namespace {

TEST(UuidV4, FormVersionAndVariant) {
  for (int i = 0; i < 64; ++i) {
    std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_EQ(id[14], '4');
    // Position 19 carries the variant bits 10, which allow only these four digits.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
}

TEST(UuidV4, Unique) {
  std::set<std::string> seen;
  // With 122 random bits a repeat among 1000 ids is practically impossible, so any repeat points
  // at the generator.
  for (int i = 0; i < 1000; ++i) seen.insert(uuid_v4());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IsUuid, Table) {
  struct Case {
    std::string_view text;
    bool uuid;
    bool v4;
  };
  // Each row changes one thing: the letter case, the version digit, the variant digit, missing
  // hyphens, one character too few or too many, a wrong separator, or a non-hex digit.
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true, true},
      {"123E4567-E89B-42D3-A456-426614174000", true, true},
      {"123e4567-e89b-12d3-a456-426614174000", true, false},  // version 1
      {"123e4567-e89b-42d3-c456-426614174000", true, false},  // other variant
      {"00000000-0000-0000-0000-000000000000", true, false},
      {"123e4567e89b42d3a456426614174000", false, false},
      {"123e4567-e89b-42d3-a456-42661417400", false, false},
      {"123e4567-e89b-42d3-a456-4266141740000", false, false},
      {"123e4567-e89b-42d3-a456_426614174000", false, false},
      {"g23e4567-e89b-42d3-a456-426614174000", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid(c.text), c.uuid) << c.text;
    EXPECT_EQ(is_uuid_v4(c.text), c.v4) << c.text;
  }
}

}  // namespace
}  // namespace ovrin

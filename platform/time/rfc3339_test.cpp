/*
 * Table tests for the RFC 3339 writer and the two readers. Each table pairs an input with the
 * expected text, instant or TimeError, and a loop checks every row, naming the input when a row
 * fails. They cover the writer's fraction widths, the separators, offsets and fractions the reader
 * accepts, reading back the writer's own output, the error kind each malformed text yields, and
 * the wide type's signed years out to nine digits.
 */
#include "platform/time/rfc3339.hpp"

#include <gtest/gtest.h>

namespace ovrin::time {
namespace {

// Every offset case below reduces to this instant; for example, 12:20:30+02:00 minus two hours is
// 10:20:30Z.
constexpr std::int64_t kT = 1709634030;  // 2024-03-05T10:20:30Z

// Builds the instant from one nanosecond count. For example, at(-1, 500'000'000) is -500'000'000
// ns, half a second before the epoch, which the writer shows as 1969-12-31T23:59:59.500Z; for kT
// the product is about 1.7e18, still within int64.
UtcTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return from_unix_nanos(secs * 1'000'000'000 + nanos);
}

struct FormatCase {
  UtcTime t;
  std::string_view want;
};

// The digit count steps up only when the shorter form would lose a non-zero digit: 120'000'000 ns
// fits three digits (.120), 1'000 and 100'000 ns need six, and 1 ns needs nine.
TEST(FormatRfc3339, FractionUsesFewestOf369Digits) {
  const FormatCase cases[] = {
      {at(kT), "2024-03-05T10:20:30Z"},
      {at(kT, 120'000'000), "2024-03-05T10:20:30.120Z"},
      {at(kT, 1'000), "2024-03-05T10:20:30.000001Z"},
      {at(kT, 5'000), "2024-03-05T10:20:30.000005Z"},
      {at(kT, 123'456'789), "2024-03-05T10:20:30.123456789Z"},
      {at(kT, 1), "2024-03-05T10:20:30.000000001Z"},
      {at(kT, 100'000), "2024-03-05T10:20:30.000100Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500Z"},
      {at(1000000000), "2001-09-09T01:46:40Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.want);
  }
}

struct ParseOk {
  std::string_view in;
  UtcTime want;
};

TEST(ParseRfc3339, AcceptsFormsAndConvertsOffsetsToUtc) {
  // A -04:30 offset adds four and a half hours (05:50:30 becomes 10:20:30), and +14:00 subtracts
  // fourteen hours across midnight, from 03-06 00:20:30 back to 03-05 10:20:30. Digits beyond nine
  // are cut, not rounded, so .123456789987 keeps 123'456'789 and not 123'456'790.
  const ParseOk cases[] = {
      {"2024-03-05T10:20:30Z", at(kT)},
      {"2024-03-05t10:20:30z", at(kT)},
      {"2024-03-05 10:20:30Z", at(kT)},
      {"2024-03-05T12:20:30+02:00", at(kT)},
      {"2024-03-05T05:50:30-04:30", at(kT)},
      {"2024-03-05T10:20:30-00:00", at(kT)},
      {"2024-03-06T00:20:30+14:00", at(kT)},
      {"2024-03-04T20:20:30-14:00", at(kT)},
      {"2024-03-05T05:20:30\xE2\x88\x92"
       "05:00",
       at(kT)},
      {"2024-03-05T10:20:30.5Z", at(kT, 500'000'000)},
      {"2024-03-05T10:20:30.120Z", at(kT, 120'000'000)},
      {"2024-03-05T10:20:30.123456789987Z", at(kT, 123'456'789)},
      {"2024-03-05T12:20:30.000000001+02:00", at(kT, 1)},
      {"1969-12-31T23:59:59.5Z", at(-1, 500'000'000)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      // Leap second: counted as the first second of the next minute.
      {"2016-12-31T23:59:60Z", at(1483228800)},
      {"2016-12-31T23:59:60.25Z", at(1483228800, 250'000'000)},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.in);
    // The streamed message is evaluated only when the assertion fails, so r.error() is read only
    // on an error result, and ASSERT ends the test before *r is read.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << message(r.error());
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(ParseRfc3339, RoundTripsTheWriter) {
  // The values take each fraction width in turn (none, three, six and nine digits), so every
  // writer branch is read back.
  for (std::int64_t ns : {0LL, 120'000'000LL, 1'000LL, 987'654'321LL}) {
    UtcTime t = at(kT, ns);
    auto r = parse_rfc3339(format_rfc3339(t));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, t);
  }
}

struct ParseErr {
  std::string_view in;
  TimeError want;
};

TEST(ParseRfc3339, ErrorsTable) {
  // A text with several faults reports the first one met while reading left to right, except for
  // the month-day calendar check, which runs only after the whole text has been accepted.
  const ParseErr cases[] = {
      {"", TimeError::TooShort},
      {"2024", TimeError::TooShort},
      {"2024-03-05", TimeError::TooShort},
      {"2024-03-05T10:20", TimeError::TooShort},
      {"2024-03-05T10:20:30", TimeError::TooShort},  // no offset
      {"2024-03-05T10:20:30.", TimeError::TooShort},
      {"2024-03-05T10:20:30+02", TimeError::TooShort},
      {"2024-03-05T10:20:30+02:0", TimeError::TooShort},
      {"2024-3-5T10:20:30Z", TimeError::Invalid},
      {"24-03-05T10:20:30Z", TimeError::Invalid},
      {"2024/03/05T10:20:30Z", TimeError::Invalid},
      {"2024-03-05X10:20:30Z", TimeError::Invalid},
      {"2024-03-05T10.20.30Z", TimeError::Invalid},
      {"2024-03-05T10:20:30.Z", TimeError::Invalid},
      {"2024-03-05T10:20:30+0200", TimeError::Invalid},
      {"2024-03-05T10:20:30 UTC", TimeError::Invalid},
      {"2024-03-05T10:20:30Z trailing", TimeError::TooLong},
      {"2024-03-05T10:20:30+02:00:00", TimeError::TooLong},
      {"2024-13-01T00:00:00Z", TimeError::OutOfRange},
      {"2024-13-01Tgarbage", TimeError::OutOfRange},  // ranges are checked as fields are read
      {"2024-00-01T00:00:00Z", TimeError::OutOfRange},
      {"2024-01-32T00:00:00Z", TimeError::OutOfRange},
      {"2024-02-30T00:00:00Z", TimeError::OutOfRange},
      {"2023-02-29T00:00:00Z", TimeError::OutOfRange},
      {"2024-02-30T00:00:00Z junk", TimeError::TooLong},  // the calendar is checked last
      {"2024-03-05T24:00:00Z", TimeError::OutOfRange},
      {"2024-03-05T10:60:00Z", TimeError::OutOfRange},
      {"2024-03-05T10:20:61Z", TimeError::OutOfRange},
      {"2024-03-05T10:20:30+24:00", TimeError::OutOfRange},
      {"2024-03-05T10:20:30+01:60", TimeError::OutOfRange},
      {"1500-01-01T00:00:00Z", TimeError::OutOfRange},
      {"2262-04-11T23:00:00-02:00", TimeError::Impossible},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.want) << c.in << ": got " << message(r.error());
  }
}

// Whatever date-time a file holds can be kept: the sign form beyond the years 0000-9999,
// read and written back unchanged.
TEST(WideRfc3339, ReachesBeyondUtcTimeAndRoundTrips) {
  struct Case {
    std::string_view text;
    WideUtcTime t;
  };
  // -0001-12-31 is the day before 0000-01-01, so its seconds are year zero's start minus one day.
  constexpr std::int64_t kDay = 86400;
  // -0004 is divisible by four, so its February 29 exists; +10001 in the error table below is not,
  // so its Feb 29 is OutOfRange.
  const Case cases[] = {
      {"2024-03-05T10:20:30.120Z", WideUtcTime(kT, 120'000'000)},
      {"1969-12-31T23:59:59.500Z", WideUtcTime(-1, 500'000'000)},
      {"1500-01-01T00:00:00Z", WideUtcTime(-14831769600, 0)},
      {"0000-01-01T00:00:00Z", WideUtcTime(-62167219200, 0)},
      {"9999-12-31T23:59:59.000000001Z", WideUtcTime(253402300799, 1)},
      {"+10000-01-01T00:00:00Z", WideUtcTime(253402300800, 0)},
      {"-0001-12-31T00:00:00Z", WideUtcTime(-62167219200 - kDay, 0)},
      {"-0004-02-29T00:00:00Z", WideUtcTime(-62288352000, 0)},  // a leap year
      {"+999999999-12-31T23:59:59Z", WideUtcTime(31556889832780799, 0)},
      {"-999999999-01-01T00:00:00Z", WideUtcTime(-31557014135596800, 0)},
  };
  for (const Case& c : cases) {
    auto r = parse_rfc3339_wide(c.text);
    ASSERT_TRUE(r) << c.text << ": " << message(r.error());
    EXPECT_EQ(r->seconds, c.t.seconds) << c.text;
    EXPECT_EQ(r->nanos, c.t.nanos) << c.text;
    // Writing the expected value must give back the exact text, so the year's sign and digit count
    // are part of the check.
    EXPECT_EQ(format_rfc3339_wide(c.t), c.text);
  }
  // Offsets and the forms parse_rfc3339 reads; a UtcTime is written as before.
  EXPECT_EQ(*parse_rfc3339_wide("+10000-01-01T02:00:00+02:00"), WideUtcTime(253402300800, 0));
  EXPECT_EQ(*parse_rfc3339_wide("2016-12-31T23:59:60Z"), WideUtcTime(1483228800, 0));
  EXPECT_EQ(format_rfc3339_wide(at(kT, 5'000)), format_rfc3339(at(kT, 5'000)));
  // At -999'999'999 ns the conversion borrows a second, giving seconds -1 and nanos 1, so nanos
  // stays non-negative and the member-wise ordering stays chronological.
  EXPECT_EQ(WideUtcTime(at(-1, 1)), WideUtcTime(-1, 1));
  EXPECT_LT(WideUtcTime(-1, 999'999'999), WideUtcTime(at(0)));

  // A ten-digit year is past the nine-digit limit and reads as OutOfRange rather than Invalid.
  const ParseErr errors[] = {
      {"10000-01-01T00:00:00Z", TimeError::Invalid},  // five digits need the sign
      {"+999-01-01T00:00:00Z", TimeError::Invalid},
      {"+999", TimeError::TooShort},
      {"+1000000000-01-01T00:00:00Z", TimeError::OutOfRange},
      {"+10001-02-29T00:00:00Z", TimeError::OutOfRange},
      {"-0001-02-29T00:00:00Z junk", TimeError::TooLong},
  };
  for (const auto& c : errors) {
    auto r = parse_rfc3339_wide(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.want) << c.in << ": got " << message(r.error());
  }
  // The narrow reader takes the sign form too, and keeps to its range.
  EXPECT_EQ(*parse_rfc3339("+2024-03-05T10:20:30Z"), at(kT));
  // The sign form itself is accepted here; only the year 10000 lies outside UtcTime.
  EXPECT_EQ(parse_rfc3339("+10000-01-01T00:00:00Z").error(), TimeError::OutOfRange);
}

TEST(TimeErrorMessage, Texts) {
  EXPECT_EQ(message(TimeError::OutOfRange), "input is out of range");
  EXPECT_EQ(message(TimeError::Impossible), "no possible date and time matching input");
  EXPECT_EQ(message(TimeError::NotEnough), "input is not enough for unique date and time");
  EXPECT_EQ(message(TimeError::Invalid), "input contains invalid characters");
  EXPECT_EQ(message(TimeError::TooShort), "premature end of input");
  EXPECT_EQ(message(TimeError::TooLong), "trailing input");
}

}  // namespace
}  // namespace ovrin::time

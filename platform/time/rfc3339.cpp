/*
 * Reads and writes RFC 3339 date-times. read_fields moves a Scanner over the text to collect the
 * date, time, optional fraction and offset, reporting the first problem as a TimeError, then turns
 * the civil date into seconds counted as if the local time were UTC. parse_rfc3339 and
 * parse_rfc3339_wide subtract the offset to reach UTC; only the narrow form checks that
 * nanoseconds fit in 64 bits. Formatting runs the other way through civil_from_days, always
 * writing UTC with 'Z' and a fraction of 0, 3, 6 or 9 digits.
 */
#include "platform/time/rfc3339.hpp"

#include <cstdint>

namespace ovrin::time {
namespace {

// A cursor over the input. peek() requires !at_end(), and digits() and expect() advance only when
// they succeed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip(std::size_t n) { i_ += n; }
  std::string_view rest() const { return s_.substr(i_); }

  // Exactly `width` ASCII digits. Too few bytes left is TooShort even if they are not digits.
  Result<int, TimeError> digits(std::size_t width) {
    // The length is checked first, so reading width 4 from "12" is TooShort, not Invalid.
    if (s_.size() - i_ < width) return unexpected(TimeError::TooShort);
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return unexpected(TimeError::Invalid);
      v = v * 10 + (c - '0');
    }
    i_ += width;
    return v;
  }

  Result<void, TimeError> expect(char c) {
    if (at_end()) return unexpected(TimeError::TooShort);
    if (s_[i_] != c) return unexpected(TimeError::Invalid);
    ++i_;
    return {};
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

Result<int, TimeError> field(Scanner& sc, std::size_t width, int lo, int hi) {
  auto v = sc.digits(width);
  if (!v) return v;
  // Range errors come only after the digits read cleanly: month "13" is OutOfRange, "1x" is
  // Invalid.
  if (*v < lo || *v > hi) return unexpected(TimeError::OutOfRange);
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Offset east of UTC in minutes.
Result<int, TimeError> offset_minutes(Scanner& sc) {
  if (sc.at_end()) return unexpected(TimeError::TooShort);
  char c = sc.peek();
  if (c == 'Z' || c == 'z') {
    sc.skip(1);
    return 0;
  }
  int sign;
  if (c == '+') {
    sign = 1;
    sc.skip(1);
  } else if (c == '-') {
    sign = -1;
    sc.skip(1);
  } else if (sc.rest().substr(0, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
    sign = -1;
    sc.skip(3);
  } else {
    return unexpected(TimeError::Invalid);
  }
  auto hours = sc.digits(2);
  if (!hours) return hours;
  // The minutes are read by hand so that a first digit above 5 is OutOfRange: "+05:60" fails
  // there.
  OVRIN_TRY(sc.expect(':'));
  std::string_view m = sc.rest();
  if (m.size() < 2) return unexpected(TimeError::TooShort);
  if (!is_digit(m[0]) || !is_digit(m[1])) return unexpected(TimeError::Invalid);
  if (m[0] > '5') return unexpected(TimeError::OutOfRange);
  sc.skip(2);
  int total = *hours * 60 + (m[0] - '0') * 10 + (m[1] - '0');
  // The hours are bounded only by the total, so "+24:00" gives 1440 minutes, above 1439, and is
  // OutOfRange.
  if (total > 23 * 60 + 59) return unexpected(TimeError::OutOfRange);
  // For "-05:30" the total is 5*60+30 = 330, returned as -330.
  return sign * total;
}

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Seconds and nanoseconds to a UtcTime, or nothing when the value leaves the range.
bool to_utc(std::int64_t secs, std::int64_t nanos, UtcTime& out) {
  std::int64_t total;
  // The checked builtins keep secs*1e9+nanos within int64 nanoseconds, roughly ±292 years around
  // 1970.
  if (__builtin_mul_overflow(secs, kNanosPerSec, &total)) return false;
  if (__builtin_add_overflow(total, nanos, &total)) return false;
  out = UtcTime(Nanos(total));
  return true;
}

// Writes exactly `width` digits with leading zeros, so (7, 2) gives "07". v must be non-negative
// and width at most 20, the buffer size.
void append_digits(std::string& out, std::int64_t v, int width) {
  char buf[20];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// A signed year has 4 to kMaxYearDigits digits, so every date-time of text fits the seconds
// of a WideUtcTime.
constexpr std::size_t kMaxYearDigits = 9;

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, which field() guarantees for months read from text.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (in 400-year eras).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting the year from March puts the leap day last, so it needs no special case. Example: for
  // 1970-01-01, y=1969, era=4, yoe=369, doy=306 and doe=135080, so 4*146097+135080-719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, with the same March-based year and floor-division era, so that
// negative day counts give dates before 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The year: four digits, or a sign and four to kMaxYearDigits digits.
Result<std::int64_t, TimeError> year_field(Scanner& sc) {
  // Without a sign, exactly four digits.
  if (sc.at_end() || (sc.peek() != '+' && sc.peek() != '-')) {
    auto four = sc.digits(4);
    if (!four) return unexpected(four.error());
    return std::int64_t{*four};
  }
  const bool negative = sc.peek() == '-';
  sc.skip(1);
  std::string_view rest = sc.rest();
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  // "+123" ending the text is TooShort, while "+123-" is Invalid, because the digits stop at a
  // byte that is present.
  if (n < 4) return unexpected(n == rest.size() ? TimeError::TooShort : TimeError::Invalid);
  // More than kMaxYearDigits digits is OutOfRange, which keeps the seconds of wide times far from
  // overflow.
  if (n > kMaxYearDigits) return unexpected(TimeError::OutOfRange);
  std::int64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = v * 10 + (rest[k] - '0');
  sc.skip(n);
  return negative ? -v : v;
}

// A date-time as read: its seconds since the epoch in local time, the fraction and the offset.
struct Fields {
  // Seconds as if the written local time were UTC; nanos is 0..999999999 and offset_minutes is the
  // offset east of UTC.
  std::int64_t local_secs = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;
};

Result<Fields, TimeError> read_fields(std::string_view text) {
  Scanner sc(text);
  auto year = year_field(sc);
  if (!year) return unexpected(year.error());
  OVRIN_TRY(sc.expect('-'));
  auto month = field(sc, 2, 1, 12);
  if (!month) return unexpected(month.error());
  OVRIN_TRY(sc.expect('-'));
  auto day = field(sc, 2, 1, 31);
  if (!day) return unexpected(day.error());

  if (sc.at_end()) return unexpected(TimeError::TooShort);
  char sep = sc.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return unexpected(TimeError::Invalid);
  sc.skip(1);

  auto hour = field(sc, 2, 0, 23);
  if (!hour) return unexpected(hour.error());
  OVRIN_TRY(sc.expect(':'));
  auto minute = field(sc, 2, 0, 59);
  if (!minute) return unexpected(minute.error());
  OVRIN_TRY(sc.expect(':'));
  // Second 60 is allowed and simply added, so 23:59:60 gives the same instant as 00:00:00 of the
  // next day.
  auto second = field(sc, 2, 0, 60);
  if (!second) return unexpected(second.error());

  Fields out;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.skip(1);
    if (sc.at_end()) return unexpected(TimeError::TooShort);
    if (!is_digit(sc.peek())) return unexpected(TimeError::Invalid);
    int n = 0;
    while (!sc.at_end() && is_digit(sc.peek())) {
      // Digits past the ninth are consumed but dropped, so ".1234567899" gives 123456789, cut
      // rather than rounded.
      if (n < 9) {
        out.nanos = out.nanos * 10 + (sc.peek() - '0');
        ++n;
      }
      sc.skip(1);
    }
    // Pads short fractions: ".5" gives 500000000.
    for (; n < 9; ++n) out.nanos *= 10;
  }

  auto offset = offset_minutes(sc);
  if (!offset) return unexpected(offset.error());
  if (!sc.at_end()) return unexpected(TimeError::TooLong);

  const auto m = static_cast<unsigned>(*month);
  const auto d = static_cast<unsigned>(*day);
  // The day is checked against its month only after the whole text has parsed, so day 29 of
  // February in a non-leap year is OutOfRange only when the rest is well formed.
  if (d > days_in_month(*year, m)) return unexpected(TimeError::OutOfRange);
  out.local_secs =
      days_from_civil(*year, m, d) * 86400 + *hour * 3600 + *minute * 60 + *second;
  out.offset_minutes = *offset;
  return out;
}

}  // namespace

std::string_view message(TimeError e) {
  switch (e) {
    case TimeError::OutOfRange:
      return "input is out of range";
    case TimeError::Impossible:
      return "no possible date and time matching input";
    case TimeError::NotEnough:
      return "input is not enough for unique date and time";
    case TimeError::Invalid:
      return "input contains invalid characters";
    case TimeError::TooShort:
      return "premature end of input";
    case TimeError::TooLong:
      return "trailing input";
  }
  return "input contains invalid characters";
}

void append_rfc3339(std::string& out, WideUtcTime t) {
  // Floor division: -1 second gives day -1 and 86399 seconds, the previous day's 23:59:59.
  const std::int64_t days = t.seconds / 86400 - (t.seconds % 86400 < 0 ? 1 : 0);
  const std::int64_t secs = t.seconds - days * 86400;  // of the day, never negative
  const Civil date = civil_from_days(days);

  // Years 0..9999 are written as four bare digits; others get a sign and at least four digits, the
  // forms year_field accepts back.
  if (date.year >= 0 && date.year <= 9999) {
    append_digits(out, date.year, 4);
  } else {
    out.push_back(date.year < 0 ? '-' : '+');
    const std::int64_t magnitude = date.year < 0 ? -date.year : date.year;
    int width = 4;
    // Four digits plus one for each digit beyond the fourth: 12345 gives width 5.
    for (std::int64_t v = magnitude / 10000; v > 0; v /= 10) ++width;
    append_digits(out, magnitude, width);
  }
  out.push_back('-');
  append_digits(out, date.month, 2);
  out.push_back('-');
  append_digits(out, date.day, 2);
  out.push_back('T');
  append_digits(out, secs / 3600, 2);
  out.push_back(':');
  append_digits(out, secs / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, secs % 60, 2);
  if (const std::int64_t frac = t.nanos; frac != 0) {
    out.push_back('.');
    // The shortest exact form of 3, 6 or 9 digits: 500000000 gives ".500", 1500 gives
    // ".000001500".
    if (frac % 1'000'000 == 0) {
      append_digits(out, frac / 1'000'000, 3);
    } else if (frac % 1'000 == 0) {
      append_digits(out, frac / 1'000, 6);
    } else {
      append_digits(out, frac, 9);
    }
  }
  out.push_back('Z');
}

void append_rfc3339(std::string& out, UtcTime t) { append_rfc3339(out, WideUtcTime(t)); }

std::string format_rfc3339_wide(WideUtcTime t) {
  std::string out;
  out.reserve(30);
  append_rfc3339(out, t);
  return out;
}

std::string format_rfc3339(UtcTime t) { return format_rfc3339_wide(t); }

Result<UtcTime, TimeError> parse_rfc3339(std::string_view text) {
  auto fields = read_fields(text);
  if (!fields) return unexpected(fields.error());
  UtcTime local;
  // This first conversion only proves the local time itself fits; its result is not used. A
  // failure after that is caused by the offset alone and is reported as Impossible.
  if (!to_utc(fields->local_secs, fields->nanos, local)) return unexpected(TimeError::OutOfRange);
  UtcTime utc;
  if (!to_utc(fields->local_secs - std::int64_t{fields->offset_minutes} * 60, fields->nanos, utc)) {
    return unexpected(TimeError::Impossible);
  }
  return utc;
}

// No overflow check: kMaxYearDigits keeps the seconds far inside int64, and nanos is below 1e9, so
// it fits uint32.
Result<WideUtcTime, TimeError> parse_rfc3339_wide(std::string_view text) {
  auto fields = read_fields(text);
  if (!fields) return unexpected(fields.error());
  return WideUtcTime(fields->local_secs - std::int64_t{fields->offset_minutes} * 60,
                     static_cast<std::uint32_t>(fields->nanos));
}

}  // namespace ovrin::time

#include "platform/time/rfc3339.hpp"

#include <cstdint>

namespace ovrin::time {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip(std::size_t n) { i_ += n; }
  std::string_view rest() const { return s_.substr(i_); }

  // Exactly `width` ASCII digits. Too few bytes left is TooShort even if they are not digits.
  Result<int, TimeError> digits(std::size_t width) {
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
  OVRIN_TRY(sc.expect(':'));
  std::string_view m = sc.rest();
  if (m.size() < 2) return unexpected(TimeError::TooShort);
  if (!is_digit(m[0]) || !is_digit(m[1])) return unexpected(TimeError::Invalid);
  if (m[0] > '5') return unexpected(TimeError::OutOfRange);
  sc.skip(2);
  int total = *hours * 60 + (m[0] - '0') * 10 + (m[1] - '0');
  if (total > 23 * 60 + 59) return unexpected(TimeError::OutOfRange);
  return sign * total;
}

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Seconds and nanoseconds to a UtcTime, or nothing when the value leaves the range.
bool to_utc(std::int64_t secs, std::int64_t nanos, UtcTime& out) {
  std::int64_t total;
  if (__builtin_mul_overflow(secs, kNanosPerSec, &total)) return false;
  if (__builtin_add_overflow(total, nanos, &total)) return false;
  out = UtcTime(Nanos(total));
  return true;
}

void append_digits(std::string& out, std::int64_t v, int width) {
  char buf[20];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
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

void append_rfc3339(std::string& out, UtcTime t) {
  auto day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day};
  std::int64_t in_day = (t - day).count();  // nanoseconds since midnight, never negative
  std::int64_t secs = in_day / kNanosPerSec;
  std::int64_t frac = in_day % kNanosPerSec;

  append_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, secs / 3600, 2);
  out.push_back(':');
  append_digits(out, secs / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, secs % 60, 2);
  if (frac != 0) {
    out.push_back('.');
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

std::string format_rfc3339(UtcTime t) {
  std::string out;
  out.reserve(30);
  append_rfc3339(out, t);
  return out;
}

Result<UtcTime, TimeError> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  auto year = sc.digits(4);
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
  auto second = field(sc, 2, 0, 60);
  if (!second) return unexpected(second.error());

  std::int64_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.skip(1);
    if (sc.at_end()) return unexpected(TimeError::TooShort);
    if (!is_digit(sc.peek())) return unexpected(TimeError::Invalid);
    int n = 0;
    while (!sc.at_end() && is_digit(sc.peek())) {
      if (n < 9) {
        nanos = nanos * 10 + (sc.peek() - '0');
        ++n;
      }
      sc.skip(1);
    }
    for (; n < 9; ++n) nanos *= 10;
  }

  auto offset = offset_minutes(sc);
  if (!offset) return unexpected(offset.error());
  if (!sc.at_end()) return unexpected(TimeError::TooLong);

  std::chrono::year_month_day ymd{std::chrono::year(*year),
                                  std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return unexpected(TimeError::OutOfRange);

  std::int64_t local_secs =
      sys_days(ymd).time_since_epoch().count() * 86400 + *hour * 3600 + *minute * 60 + *second;
  UtcTime local;
  if (!to_utc(local_secs, nanos, local)) return unexpected(TimeError::OutOfRange);
  UtcTime utc;
  if (!to_utc(local_secs - std::int64_t{*offset} * 60, nanos, utc)) {
    return unexpected(TimeError::Impossible);
  }
  return utc;
}

}  // namespace ovrin::time

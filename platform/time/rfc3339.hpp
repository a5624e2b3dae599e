// RFC 3339 date-time text: the writer used for every stored timestamp and the reader that
// accepts any UTC offset. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::time {

enum class TimeError {
  OutOfRange,  // a field beyond its range (month 13, Feb 30, minute 60, offset 24:00, year 1500)
  Impossible,  // a valid local date-time whose UTC instant lies outside the UtcTime range
  NotEnough,   // a date-time that leaves a field undetermined (not produced by parse_rfc3339)
  Invalid,     // an unexpected character
  TooShort,    // the text ends before the date-time is complete
  TooLong,     // text after a complete date-time
};

// "input is out of range", "no possible date and time matching input", "input is not enough
// for unique date and time", "input contains invalid characters", "premature end of input",
// "trailing input".
std::string_view message(TimeError e);

// "YYYY-MM-DDTHH:MM:SS" + fraction + "Z". The fraction is absent on a whole second, else "."
// and 3, 6 or 9 digits: the fewest of these that hold it exactly (".120", ".000005").
std::string format_rfc3339(UtcTime t);
void append_rfc3339(std::string& out, UtcTime t);

// Reads "YYYY-MM-DD", a separator "T", "t" or " ", "HH:MM:SS", an optional fraction of any
// number of digits (nanoseconds kept, the rest ignored), and "Z", "z" or a "+HH:MM" / "-HH:MM"
// offset (a U+2212 minus sign is taken as "-"); the result is the same instant in UTC.
// Field ranges are checked as they are read, so "2024-13-01..." fails with OutOfRange even if
// later text is malformed; a day that does not exist in its month (Feb 30, Feb 29 in a common
// year) is OutOfRange too, checked once the whole text has been read. Second 60 (a leap
// second) is accepted at the end of any minute and counts as the first second of the next
// minute, as Unix time does: "23:59:60Z" reads as the following "00:00:00Z".
// A year may also be written with a sign and four to nine digits ("+10000", "-0001"); the
// year of such a text is almost always beyond UtcTime's range (OutOfRange).
Result<UtcTime, TimeError> parse_rfc3339(std::string_view text);

// The same over the whole range of WideUtcTime: the years 0000 to 9999 written with four
// digits, the others with a sign and at least four ("+10000-01-01T00:00:00Z",
// "-0001-12-31T23:59:59Z"); read as parse_rfc3339 reads, offsets converted to UTC.
std::string format_rfc3339_wide(WideUtcTime t);
void append_rfc3339(std::string& out, WideUtcTime t);
Result<WideUtcTime, TimeError> parse_rfc3339_wide(std::string_view text);

}  // namespace ovrin::time

/*
 * Builds the lane error's display and debug texts. Each kind maps to a fixed prefix or name, and a
 * timeout renders its stored duration through duration_debug. duration_debug picks the largest
 * unit the magnitude reaches (s, ms, µs or ns) and passes the whole and remaining parts to
 * decimal. decimal prints the fraction with as many digits as the unit's divisor has zeros, then
 * drops the trailing zeros.
 */
#include "lane/error.hpp"

#include "platform/text/quote.hpp"

namespace ovrin::lane {

LaneError LaneError::timeout(std::chrono::nanoseconds d) {
  // The text stays empty, so message() is empty for a timeout and the defaulted equality tells two
  // timeouts apart only by their durations.
  LaneError e(Kind::Timeout, {});
  e.duration_ = d;
  return e;
}

std::string_view kind_name(LaneError::Kind kind) {
  using K = LaneError::Kind;
  switch (kind) {
    case K::LaneNotFound: return "LaneNotFound";
    case K::QueueError: return "QueueError";
    case K::ConfigError: return "ConfigError";
    case K::CommandError: return "CommandError";
    case K::Timeout: return "Timeout";
    case K::ShutdownInProgress: return "ShutdownInProgress";
    case K::Other: return "Other";
  }
  // Reached only by a Kind holding a value outside its enumerators, which the switch does not
  // name.
  return "Other";
}

std::string LaneError::to_string() const {
  switch (kind_) {
    case Kind::LaneNotFound: return "Lane not found: " + text_;
    case Kind::QueueError: return "Queue error: " + text_;
    case Kind::ConfigError: return "Configuration error: " + text_;
    case Kind::CommandError: return "Command execution error: " + text_;
    case Kind::Timeout: return "Command timed out after " + duration_debug(duration_);
    case Kind::ShutdownInProgress: return "Queue is shutting down, not accepting new commands";
    case Kind::Other: return text_;
  }
  return text_;
}

std::string LaneError::debug() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case Kind::ShutdownInProgress:
      return out;
    case Kind::Timeout:
      return out + "(" + duration_debug(duration_) + ")";
    case Kind::LaneNotFound:
    case Kind::QueueError:
    case Kind::ConfigError:
    case Kind::CommandError:
    case Kind::Other:
      // Each text-bearing kind quotes its payload through debug_quoted, so a tab in the payload
      // appears escaped, as the test's CommandError case expects.
      return out + "(" + text::debug_quoted(text_) + ")";
  }
  return out;
}

namespace {

// `whole` units and `frac` parts of one unit (out of `frac_den`), with the fraction's trailing
// zeros dropped: 1.5, 1.000001, 30.
std::string decimal(uint64_t whole, uint64_t frac, uint64_t frac_den, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string digits;
    // One digit per power of ten below frac_den, leading zeros kept: 1'000'001 ns gives whole 1
    // ms, frac 1, den 1e6, digits "000001", so "1.000001ms"; frac 500 of 1000 gives "500", trimmed
    // to "1.5".
    for (uint64_t den = frac_den / 10; den > 0; den /= 10) {
      digits += static_cast<char>('0' + (frac / den) % 10);
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds d) {
  // Durations of the queue are never negative; show a negative one by its magnitude with a sign.
  const bool negative = d.count() < 0;
  // The magnitude is taken in unsigned arithmetic, so even the most negative count fits without
  // signed overflow.
  const uint64_t ns = negative ? 0 - static_cast<uint64_t>(d.count())
                               : static_cast<uint64_t>(d.count());
  std::string out = negative ? "-" : "";
  if (ns >= 1'000'000'000) return out + decimal(ns / 1'000'000'000, ns % 1'000'000'000,
                                                1'000'000'000, "s");
  if (ns >= 1'000'000) return out + decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return out + decimal(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  // Below one microsecond there is no fraction, so no decimal point is printed.
  return out + decimal(ns, 0, 1, "ns");
}

}  // namespace ovrin::lane

// Small routines that several subsystems call from inside their own operations: a tool's raw
// argument text as a JSON value, non-zero elapsed milliseconds, and the lines of a source file
// that declare code symbols. Pure functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

// The text trimmed of Unicode white space: null when nothing is left, the parsed value when it
// is one complete JSON document, otherwise a JSON string holding the trimmed text.
json::Value parse_json_or_string(std::string_view text);

// Whole milliseconds from `start` to `now` (0 when `now` is earlier), but at least 1, so that a
// reported duration never reads as "not measured".
uint64_t elapsed_ms_nonzero(time::SteadyTime start, time::SteadyTime now);
// The same against the steady clock.
uint64_t elapsed_ms_nonzero(time::SteadyTime start);

// Whether an already trimmed line starts with one of the declaration keywords ("fn ",
// "pub struct ", "def ", "class ", ...), byte for byte and with its trailing blank.
bool is_symbol_line(std::string_view trimmed_line);

// The lines of `text` (split at "\n", a "\r" before it dropped) trimmed of Unicode white space,
// keeping those that declare a symbol, in order. The views point into `text`.
std::vector<std::string_view> symbol_lines(std::string_view text);

}  // namespace ovrin::code

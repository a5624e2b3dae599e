// Unicode character properties and whole-string operations on UTF-8 text: full lower-casing
// (root locale, final sigma), White_Space trimming and splitting, alphanumeric tests.
// Backed by ICU; every function is pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace ovrin::text {

// White_Space property (includes U+0085, U+00A0, U+3000; excludes U+200B).
bool is_whitespace(char32_t c);
// Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// Full lower-case mapping, independent of the process locale: "İ" gives "i̇" (two code points),
// a capital sigma at the end of a word gives "ς". Ill-formed input is repaired first.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// ASCII letters only; every other byte unchanged.
std::string to_ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without regard to case; other bytes exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// Remove White_Space characters at the start, the end, or both.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// The pieces between runs of White_Space; never empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
// The text before the first White_Space character and the text after it (that character
// dropped); nothing when there is none.
std::optional<std::pair<std::string_view, std::string_view>> split_at_first_whitespace(
    std::string_view s);

}  // namespace ovrin::text

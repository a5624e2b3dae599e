// The debug form of a text as shown in messages: double-quoted with escapes, so that
// control and invisible characters can be seen. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ovrin::text {

// `s` in double quotes. Escaped: \\ \" \t \r \n \0; other characters that do not print
// (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs other than the space) and combining
// characters (Grapheme_Extend) as \u{hex}, lower-case hex without leading zeros. Single
// quotes and printable non-ASCII characters are kept. A byte that is not part of valid
// UTF-8 is shown as \xHH.
std::string debug_quoted(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);

// Whether a character is written as itself (true) or as \u{hex} by debug_quoted.
bool is_printable(char32_t c);

}  // namespace ovrin::text

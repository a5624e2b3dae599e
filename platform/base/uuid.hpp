// Random (version 4) UUIDs in their hyphenated lower-case text form, and a check for UUID
// text. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ovrin {

// 36 characters, 8-4-4-4-12 lower-case hex digits, from 122 random bits of the OS source with
// the version nibble 4 and the RFC 4122 variant bits 10.
std::string uuid_v4();

// True for 36-character hyphenated 8-4-4-4-12 hex text, either letter case, any version.
bool is_uuid(std::string_view text);
// True when `text` is a UUID whose version nibble is 4 and whose variant is RFC 4122.
bool is_uuid_v4(std::string_view text);

}  // namespace ovrin

// SHA-256 of a byte string, as 64 lower-case hexadecimal digits; used for taint fingerprints.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ovrin::code {

std::string sha256_hex(std::string_view data);

}  // namespace ovrin::code

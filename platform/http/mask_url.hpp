// mask_url: the form of a URL that may be shown in messages, logs and events. User-info
// (credentials) and the values of query and fragment parameters are replaced by "***"; scheme,
// host, port, path and parameter names are kept. Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ovrin::http {

// "https://u:pw@h/p?key=k&x#t=1" -> "https://***@h/p?key=***&x#t=***". Any text is accepted;
// what is not a URL comes back with the same rules applied as far as they fit. Empty values
// stay empty.
std::string mask_url(std::string_view url);

}  // namespace ovrin::http

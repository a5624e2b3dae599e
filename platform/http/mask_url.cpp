/*
 * Builds the masked URL in one left-to-right pass over scheme, authority, path, query and
 * fragment. Each step copies its part to the output and removes it from the view, and
 * append_masked_params handles the query and the fragment alike.
 */
#include "platform/http/mask_url.hpp"

#include <algorithm>

namespace ovrin::http {
namespace {

constexpr std::string_view kMask = "***";

// Appends the parameters of a query or fragment with each value masked.
void append_masked_params(std::string& out, std::string_view params) {
  for (;;) {
    const std::size_t amp = params.find('&');
    const std::string_view item = params.substr(0, amp);
    const std::size_t eq = item.find('=');
    // Items without '=' or with an empty value are copied unchanged, e.g. "x" and "k=" stay, while
    // "key=k" becomes "key=***".
    if (eq == std::string_view::npos || eq + 1 == item.size()) {
      out += item;
    } else {
      out += item.substr(0, eq + 1);
      out += kMask;
    }
    if (amp == std::string_view::npos) return;
    out += '&';
    params.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string mask_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());

  std::size_t authority = 0;
  const std::size_t sep = url.find("://");
  if (sep != std::string_view::npos &&
      url.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
    authority = sep + 3;
  }
  out += url.substr(0, authority);
  url.remove_prefix(authority);

  const std::size_t authority_end = std::min(url.find_first_of("/?#"), url.size());
  const std::string_view host_part = url.substr(0, authority_end);
  // Uses the last '@', so user-info that itself contains '@' is masked whole, e.g. "u:p@w@h"
  // becomes "***@h".
  const std::size_t at = host_part.rfind('@');
  if (at != std::string_view::npos) {
    out += kMask;
    out += host_part.substr(at);
  } else {
    out += host_part;
  }
  url.remove_prefix(authority_end);

  const std::size_t query = url.find_first_of("?#");
  out += url.substr(0, query);
  if (query == std::string_view::npos) return out;
  url.remove_prefix(query);

  if (url.front() == '?') {
    const std::size_t hash = url.find('#');
    out += '?';
    // The length is hash - 1 because the substring starts one past the '?'.
    append_masked_params(out, url.substr(1, hash == std::string_view::npos ? hash : hash - 1));
    if (hash == std::string_view::npos) return out;
    url.remove_prefix(hash);
  }
  // Reached either with no query or after it, and in both cases url starts with '#'.
  out += '#';
  append_masked_params(out, url.substr(1));
  return out;
}

}  // namespace ovrin::http

// Fuzz target for DuckDuckGo's redirect links: the link is the href itself or UTF-8 decoded
// from it, and never longer than the href.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text/utf8.hpp"
#include "search/html_engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string href(reinterpret_cast<const char*>(data), size);
  std::string link = ovrin::search::duckduckgo_link(href);
  if (link != href && !ovrin::text::is_valid_utf8(link)) std::abort();
  if (link.size() > href.size()) std::abort();
  // With the redirect prefix in front, an arbitrary target still decodes safely.
  std::string wrapped = "//duckduckgo.com/l/?uddg=" + href;
  std::string again = ovrin::search::duckduckgo_link(wrapped);
  if (again != wrapped && !ovrin::text::is_valid_utf8(again)) std::abort();
  return 0;
}

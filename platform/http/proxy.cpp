#include "platform/http/proxy.hpp"

#include <array>
#include <cstdlib>

#include "platform/http/mask_url.hpp"
#include "platform/http/message.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::http {
namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string first_set(const ProxySettings::EnvLookup& env,
                      std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::optional<std::string> v = env(name);
    if (v && !v->empty()) return std::move(*v);
  }
  return {};
}

}  // namespace

ProxySettings ProxySettings::all(std::string url) {
  ProxySettings s;
  s.http = url;
  s.https = std::move(url);
  return s;
}

ProxySettings ProxySettings::from_env(const EnvLookup& env) {
  ProxySettings s;
  const std::string fallback = first_set(env, {"all_proxy", "ALL_PROXY"});
  s.http = first_set(env, {"http_proxy"});
  if (s.http.empty()) s.http = fallback;
  s.https = first_set(env, {"https_proxy", "HTTPS_PROXY"});
  if (s.https.empty()) s.https = fallback;
  s.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
  return s;
}

ProxySettings ProxySettings::from_process_env() {
  return from_env([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

const std::string& ProxySettings::for_url(std::string_view url) const {
  return starts_with_ci(url, "https:") ? https : http;
}

Result<void, Error> validate_proxy_url(std::string_view url) {
  if (url.empty()) return {};
  if (url_has_space_or_control(url)) {
    return unexpected(Error{ErrorKind::invalid_request,
                            "proxy URL contains a control character or space"});
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  static constexpr std::array<std::string_view, 6> kSchemes = {
      "http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"};
  for (std::string_view scheme : kSchemes) {
    if (sep + 3 == scheme.size() && starts_with_ci(url, scheme)) return {};
  }
  return unexpected(Error{ErrorKind::invalid_request,
                          "unsupported proxy scheme in " + text::debug_quoted(mask_url(url))});
}

}  // namespace ovrin::http

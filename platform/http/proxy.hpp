// Proxy settings of an HTTP client: a proxy URL per request scheme (http, https or socks5
// proxies) and the hosts that bypass them. Taken from the environment only when the caller
// asks, through a lookup it passes in. Plain value type; the functions are pure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/http/error.hpp"

namespace ovrin::http {

struct ProxySettings {
  // Proxy URLs ("http://h:3128", "https://h", "socks5://u:p@h:1080", "socks5h://h"; a URL
  // without a scheme is an http proxy). Empty: requests of that scheme go direct.
  std::string http;   // for http:// requests
  std::string https;  // for https:// requests
  // Hosts reached directly: comma-separated names (a name also matches its subdomains),
  // IP addresses or CIDR ranges; "*" for every host.
  std::string no_proxy;

  // One proxy for every request.
  static ProxySettings all(std::string url);

  using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
  // The usual variables: http_proxy (lower case only: a CGI server puts a client's "Proxy:"
  // header into HTTP_PROXY), https_proxy or HTTPS_PROXY, then all_proxy or ALL_PROXY for
  // either scheme, and no_proxy or NO_PROXY. Lower case wins; empty values count as unset.
  static ProxySettings from_env(const EnvLookup& env);
  // from_env over the process environment.
  static ProxySettings from_process_env();

  // The proxy for a request URL ("" when it goes direct by these settings' proxies).
  const std::string& for_url(std::string_view url) const;

  bool operator==(const ProxySettings&) const = default;
};

// Accepts an empty URL and the schemes http, https, socks4, socks4a, socks5 and socks5h.
Result<void, Error> validate_proxy_url(std::string_view url);

}  // namespace ovrin::http

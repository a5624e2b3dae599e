// Page fetching for the engines: PageFetcher, HttpFetcher (a desktop browser's User-Agent,
// redirects, gzip and br, proxies from the environment, no time limit of its own: the search
// bounds each engine), and the body reading the Wikipedia engine shares. Every failure is
// SearchError::Http with the client's description and " for url (URL)".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/client.hpp"
#include "search/types.hpp"

namespace ovrin::search {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";
// Largest decoded body an engine reads.
inline constexpr std::size_t kMaxPageBytes = std::size_t{32} << 20;

// The client options every engine's client is built with.
http::ClientOptions engine_client_options();
// A new client with those options; fails with "Failed to create HTTP client: {}".
Result<std::shared_ptr<http::Transport>, std::string> make_engine_client();

// GET `url` through `client` and read the whole body as UTF-8 (invalid bytes become U+FFFD),
// whatever the status.
rt::Task<Result<std::string, SearchError>> fetch_text(std::shared_ptr<http::Transport> client,
                                                      std::string url,
                                                      rt::CancellationToken token);

class PageFetcher {
 public:
  virtual ~PageFetcher() = default;
  virtual rt::Task<Result<std::string, SearchError>> fetch(std::string url,
                                                           rt::CancellationToken token) const = 0;
};

class HttpFetcher final : public PageFetcher {
 public:
  explicit HttpFetcher(std::shared_ptr<http::Transport> client) : client_(std::move(client)) {}
  // A fetcher over a new engine client.
  static Result<std::shared_ptr<HttpFetcher>, std::string> create();

  rt::Task<Result<std::string, SearchError>> fetch(std::string url,
                                                   rt::CancellationToken token) const override;

 private:
  std::shared_ptr<http::Transport> client_;
};

}  // namespace ovrin::search

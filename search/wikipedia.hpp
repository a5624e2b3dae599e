// WikipediaEngine: asks the encyclopedia's JSON search interface (English edition) and makes
// each hit an article link. Immutable; searches may run concurrently.
#pragma once

#include <memory>
#include <string>

#include "platform/http/transport.hpp"
#include "search/engine.hpp"

namespace ovrin::search {

inline constexpr std::string_view kWikipediaDomain = "wikipedia.org";

class WikipediaEngine final : public SearchEngine {
 public:
  explicit WikipediaEngine(std::shared_ptr<http::Transport> client);
  // An engine over a new engine client; fails with "Failed to create HTTP client: {}".
  static Result<std::shared_ptr<WikipediaEngine>, std::string> create();

  const EngineConfig& config() const override { return config_; }
  rt::Task<Result<std::vector<SearchResult>, SearchError>> search(
      std::shared_ptr<const SearchQuery> query, rt::CancellationToken token) const override;

  // The request URL for a query.
  std::string build_url(const SearchQuery& query) const;
  // The hits of one reply body; a body of another shape is the decoding failure of `url`.
  static Result<std::vector<SearchResult>, SearchError> read_reply(std::string_view body,
                                                                    const std::string& host,
                                                                    const std::string& url);

 private:
  EngineConfig config_;
  std::string language_ = "en";
  std::shared_ptr<http::Transport> client_;
};

// "/wiki/" and the title with spaces as "_", every byte but ASCII letters, digits and
// "-._~;:@$!*(),/" percent-encoded.
std::string article_path(std::string_view title);
// Drops every "<...>" run and every stray ">".
std::string strip_tags(std::string_view html);

}  // namespace ovrin::search

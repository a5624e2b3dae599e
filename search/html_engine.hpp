// The engines that read a result page made for people: HtmlEngine joins an identity, a page
// fetcher and a parser (the URL builder and the page reader of one engine). DuckDuckGo, Brave,
// Sogou and 360 Search differ only in that data. Immutable; searches may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "search/engine.hpp"
#include "search/fetcher.hpp"

namespace ovrin::search {

// Fixed hosts of the result pages, and the host of DuckDuckGo's redirect links.
inline constexpr std::string_view kDuckDuckGoHost = "html.duckduckgo.com";
inline constexpr std::string_view kDuckDuckGoRedirectHost = "duckduckgo.com";
inline constexpr std::string_view kBraveHost = "search.brave.com";
inline constexpr std::string_view kSogouHost = "www.sogou.com";
inline constexpr std::string_view kSearch360Host = "www.so.com";

class ResultPageParser {
 public:
  virtual ~ResultPageParser() = default;
  virtual std::string build_url(const SearchQuery& query) const = 0;
  // Hits in page order. A page that is no result page (or that the HTML guard refuses) has
  // none; only a selector that does not compile is an error.
  virtual Result<std::vector<SearchResult>, SearchError> parse(std::string_view html) const = 0;
};

class DuckDuckGoParser final : public ResultPageParser {
 public:
  std::string build_url(const SearchQuery& query) const override;
  Result<std::vector<SearchResult>, SearchError> parse(std::string_view html) const override;
};

class BraveParser final : public ResultPageParser {
 public:
  std::string build_url(const SearchQuery& query) const override;
  Result<std::vector<SearchResult>, SearchError> parse(std::string_view html) const override;
};

class SogouParser final : public ResultPageParser {
 public:
  std::string build_url(const SearchQuery& query) const override;
  Result<std::vector<SearchResult>, SearchError> parse(std::string_view html) const override;
};

class Search360Parser final : public ResultPageParser {
 public:
  std::string build_url(const SearchQuery& query) const override;
  Result<std::vector<SearchResult>, SearchError> parse(std::string_view html) const override;
};

// The link of a DuckDuckGo result: a redirect link's target cut at its first raw "&" and
// percent-decoded; any other href, or a target that is not UTF-8, unchanged.
std::string duckduckgo_link(std::string_view href);

class HtmlEngine final : public SearchEngine {
 public:
  HtmlEngine(EngineConfig config, std::shared_ptr<const PageFetcher> fetcher,
             std::shared_ptr<const ResultPageParser> parser);

  const EngineConfig& config() const override { return config_; }
  // Fetches the page and parses it on the blocking pool.
  rt::Task<Result<std::vector<SearchResult>, SearchError>> search(
      std::shared_ptr<const SearchQuery> query, rt::CancellationToken token) const override;

 private:
  EngineConfig config_;
  std::shared_ptr<const PageFetcher> fetcher_;
  std::shared_ptr<const ResultPageParser> parser_;
};

EngineConfig duckduckgo_config();
EngineConfig brave_config();
EngineConfig sogou_config();
EngineConfig search360_config();

// Each engine over a new HttpFetcher; fails with "Failed to create HTTP client: {}".
Result<std::shared_ptr<HtmlEngine>, std::string> make_duckduckgo();
Result<std::shared_ptr<HtmlEngine>, std::string> make_brave();
Result<std::shared_ptr<HtmlEngine>, std::string> make_sogou();
Result<std::shared_ptr<HtmlEngine>, std::string> make_search360();

}  // namespace ovrin::search

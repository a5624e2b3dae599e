/*
 * Turns a query into a result-page URL and a fetched page into hits for four engines that share
 * one parsing routine. Each parser's build_url starts from page_url and adds its own paging and
 * filter parameters. Its parse hands the page to parse_page with a fixed PageLayout of CSS
 * selectors and a LinkRule that says how an item's link is read. HtmlEngine::search fetches
 * through its PageFetcher, then parses on the blocking pool. The make_ functions pair each parser
 * and config with a new HttpFetcher.
 */
#include "search/html_engine.hpp"

#include <optional>

#include "platform/html/selector.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::search {

namespace {

// How an engine takes the link of an item.
enum class LinkRule { kDuckDuckGo, kBrave, kSogou, kSearch360 };

// Title, snippet and link selectors are applied inside each matched item; link is empty in every
// layout but Brave's, whose rule reads it.
struct PageLayout {
  std::string_view item;
  std::string_view title;
  std::string_view snippet;
  std::string_view link;  // Brave only
  LinkRule rule;
};

constexpr PageLayout kDuckDuckGoLayout{".result", ".result__title a", ".result__snippet", "",
                                       LinkRule::kDuckDuckGo};
constexpr PageLayout kBraveLayout{R"(div.snippet[data-type="web"])", ".search-snippet-title",
                                  ".generic-snippet .content, .snippet-description",
                                  R"(a[href^="http"])", LinkRule::kBrave};
constexpr PageLayout kSogouLayout{"div.vrwrap, div.rb", "h3 a, .vr-title a",
                                  ".str-text, .str_info, .space-txt", "", LinkRule::kSogou};
constexpr PageLayout kSearch360Layout{"li.res-list", "h3 a", ".res-desc, .res-rich", "",
                                      LinkRule::kSearch360};

// parse_page compiles every selector on every call, and a compile failure becomes a parse error
// that quotes the selector.
Result<html::Selector, SearchError> compile(std::string_view text) {
  auto s = html::Selector::compile(text);
  if (!s) {
    return unexpected(SearchError::parse("Invalid CSS selector '" + std::string(text) +
                                         "': " + s.error()));
  }
  return std::move(*s);
}

std::string attribute_of(html::Node n, std::string_view name) {
  // A null node and a missing attribute both give an empty string, which later drops the item.
  return n ? std::string(n.attribute(name).value_or("")) : std::string();
}

Result<std::vector<SearchResult>, SearchError> parse_page(std::string_view page,
                                                          const PageLayout& layout) {
  auto item_sel = compile(layout.item);
  if (!item_sel) return unexpected(std::move(item_sel).error());
  auto title_sel = compile(layout.title);
  if (!title_sel) return unexpected(std::move(title_sel).error());
  auto snippet_sel = compile(layout.snippet);
  if (!snippet_sel) return unexpected(std::move(snippet_sel).error());
  // Only set when the layout has a link selector; the kBrave case dereferences it, so any layout
  // using that rule must supply one.
  std::optional<html::Selector> link_sel;
  if (!layout.link.empty()) {
    auto s = compile(layout.link);
    if (!s) return unexpected(std::move(s).error());
    link_sel.emplace(std::move(*s));
  }

  std::vector<SearchResult> out;
  auto doc = html::parse(page);
  if (!doc) return out;  // refused by the nesting guard: no hits
  // Items come in document order, so hits keep page order. An item whose rule finds no link, or
  // whose title is empty, is skipped without failing the page.
  for (html::Node item : item_sel->select_all(doc->root())) {
    html::Node title_el = title_sel->select_first(item);
    std::string link;
    switch (layout.rule) {
      case LinkRule::kDuckDuckGo:
        if (!title_el) continue;
        link = duckduckgo_link(attribute_of(title_el, "href"));
        break;
      case LinkRule::kBrave:
        // Brave reads the link from its own selector, not the title, and keeps only values
        // starting with "http", which also rejects an empty href.
        link = attribute_of(link_sel->select_first(item), "href");
        if (!link.starts_with("http")) continue;
        break;
      case LinkRule::kSogou:
        if (!title_el) continue;
        link = attribute_of(title_el, "href");
        if (link.starts_with("//")) {
          link = "https:" + link;
        } else if (link.starts_with("/")) {
          link = "https://" + std::string(kSogouHost) + link;
        }
        break;
      case LinkRule::kSearch360:
        if (!title_el) continue;
        // data-mdurl wins whenever present, even if empty, in which case the item is dropped
        // below.
        if (auto md = title_el.attribute("data-mdurl")) {
          link = std::string(*md);
        } else {
          link = attribute_of(title_el, "href");
        }
        break;
    }
    // Read for every rule; under Brave a missing title element leaves it empty and drops the item.
    std::string title = title_el ? html::element_text(title_el) : std::string();
    if (title.empty() || link.empty()) continue;
    html::Node snippet_el = snippet_sel->select_first(item);
    SearchResult hit;
    hit.url = std::move(link);
    hit.title = std::move(title);
    // A missing snippet keeps the hit with empty content.
    hit.content = snippet_el ? html::element_text(snippet_el) : std::string();
    out.push_back(std::move(hit));
  }
  return out;
}

std::string page_url(std::string_view host, std::string_view path, std::string_view key,
                     const SearchQuery& q) {
  return "https://" + std::string(host) + std::string(path) + "?" + std::string(key) + "=" +
         percent_encode(q.query);
}

template <class P>
Result<std::shared_ptr<HtmlEngine>, std::string> make_engine(EngineConfig config) {
  auto fetcher = HttpFetcher::create();
  if (!fetcher) return unexpected(std::move(fetcher).error());
  return std::make_shared<HtmlEngine>(std::move(config), std::move(*fetcher),
                                      std::make_shared<P>());
}

EngineConfig identity(std::string name, std::string shortcut) {
  // The four engines share this config and differ only in name and shortcut; all belong to the
  // general category.
  return EngineConfig{std::move(name), std::move(shortcut), {SearchCategory::kGeneral}, 1.0, 5,
                      true};
}

}  // namespace

std::string duckduckgo_link(std::string_view href) {
  const std::string prefix = "//" + std::string(kDuckDuckGoRedirectHost) + "/l/";
  if (!href.starts_with(prefix)) return std::string(href);
  const std::string redirect = prefix + "?uddg=";
  std::string_view rest = href;
  while (rest.starts_with(redirect)) rest.remove_prefix(redirect.size());
  // Cut before decoding, so an encoded "%26" inside the target survives as "&".
  rest = rest.substr(0, rest.find('&'));
  std::string decoded = percent_decode(rest);
  // On invalid UTF-8 the original href is returned, not the cut text.
  if (!text::is_valid_utf8(decoded)) return std::string(href);
  return decoded;
}

std::string DuckDuckGoParser::build_url(const SearchQuery& q) const {
  std::string url = page_url(kDuckDuckGoHost, "/html/", "q", q);
  // Page 2 gives "&s=30", page 3 "&s=60"; pages 1 and below add nothing.
  if (q.page > 1) url += "&s=" + std::to_string(30ULL * (q.page - 1));
  switch (q.safe_search) {
    case SafeSearch::kOff:
      break;
    case SafeSearch::kModerate:
      url += "&kp=-1";
      break;
    case SafeSearch::kStrict:
      url += "&kp=1";
      break;
  }
  // No time range adds no df parameter.
  if (q.time_range) {
    switch (*q.time_range) {
      case TimeRange::kDay:
        url += "&df=d";
        break;
      case TimeRange::kWeek:
        url += "&df=w";
        break;
      case TimeRange::kMonth:
        url += "&df=m";
        break;
      case TimeRange::kYear:
        url += "&df=y";
        break;
    }
  }
  return url;
}

std::string BraveParser::build_url(const SearchQuery& q) const {
  std::string url = page_url(kBraveHost, "/search", "q", q);
  // The offset counts pages from zero: page 2 gives "&offset=1".
  if (q.page > 1) url += "&offset=" + std::to_string(q.page - 1);
  switch (q.safe_search) {
    case SafeSearch::kOff:
      break;
    case SafeSearch::kModerate:
      url += "&safesearch=moderate";
      break;
    case SafeSearch::kStrict:
      url += "&safesearch=strict";
      break;
  }
  return url;
}

std::string SogouParser::build_url(const SearchQuery& q) const {
  std::string url = page_url(kSogouHost, "/web", "query", q);
  // Sogou and 360 send the page number itself, only from page 2 on.
  if (q.page > 1) url += "&page=" + std::to_string(q.page);
  return url;
}

std::string Search360Parser::build_url(const SearchQuery& q) const {
  std::string url = page_url(kSearch360Host, "/s", "q", q);
  if (q.page > 1) url += "&pn=" + std::to_string(q.page);
  return url;
}

Result<std::vector<SearchResult>, SearchError> DuckDuckGoParser::parse(std::string_view h) const {
  return parse_page(h, kDuckDuckGoLayout);
}
Result<std::vector<SearchResult>, SearchError> BraveParser::parse(std::string_view h) const {
  return parse_page(h, kBraveLayout);
}
Result<std::vector<SearchResult>, SearchError> SogouParser::parse(std::string_view h) const {
  return parse_page(h, kSogouLayout);
}
Result<std::vector<SearchResult>, SearchError> Search360Parser::parse(std::string_view h) const {
  return parse_page(h, kSearch360Layout);
}

HtmlEngine::HtmlEngine(EngineConfig config, std::shared_ptr<const PageFetcher> fetcher,
                       std::shared_ptr<const ResultPageParser> parser)
    : config_(std::move(config)), fetcher_(std::move(fetcher)), parser_(std::move(parser)) {}

rt::Task<Result<std::vector<SearchResult>, SearchError>> HtmlEngine::search(
    std::shared_ptr<const SearchQuery> query, rt::CancellationToken token) const {
  // The token reaches the fetch only; build_url runs first and the parse below gets no token.
  auto page = co_await fetcher_->fetch(parser_->build_url(*query), std::move(token));
  if (!page) co_return unexpected(std::move(page).error());
  // The job owns the page text and its own parser pointer, so both outlive this coroutine if it is
  // dropped while the job runs.
  auto job = [parser = parser_, html = std::move(*page)] { return parser->parse(html); };
  auto parsed = co_await rt::spawn_blocking(std::move(job));
  // Only a failure of the blocking job itself lands here, as a parse error; an error returned by
  // the parser passes through unchanged below.
  if (!parsed) co_return unexpected(SearchError::parse(parsed.error().message()));
  co_return std::move(*parsed);
}

EngineConfig duckduckgo_config() { return identity("DuckDuckGo", "ddg"); }
EngineConfig brave_config() { return identity("Brave", "brave"); }
EngineConfig sogou_config() { return identity("Sogou", "sogou"); }
EngineConfig search360_config() { return identity("360 Search", "360"); }

Result<std::shared_ptr<HtmlEngine>, std::string> make_duckduckgo() {
  return make_engine<DuckDuckGoParser>(duckduckgo_config());
}
Result<std::shared_ptr<HtmlEngine>, std::string> make_brave() {
  return make_engine<BraveParser>(brave_config());
}
Result<std::shared_ptr<HtmlEngine>, std::string> make_sogou() {
  return make_engine<SogouParser>(sogou_config());
}
Result<std::shared_ptr<HtmlEngine>, std::string> make_search360() {
  return make_engine<Search360Parser>(search360_config());
}

}  // namespace ovrin::search

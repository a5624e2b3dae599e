/*
 * Queries the Wikipedia search API: build_url forms the request from the query, search fetches it
 * through the engine's HTTP client, and read_reply decodes the JSON into WikiResponse, turning
 * each hit into an article link on the queried host with its snippet stripped of markup. The three
 * Wiki structs mirror the reply's fields, and their json_record lists tell the JSON codec how to
 * fill them.
 */
#include "search/wikipedia.hpp"

#include <cstdint>

#include "platform/http/mask_url.hpp"
#include "platform/json/codec.hpp"
#include "search/fetcher.hpp"

namespace ovrin::search {

namespace {

struct WikiSearchResult {
  std::string title;
  std::string snippet;
  std::uint64_t pageid = 0;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = WikiSearchResult;
    return record<C>("WikiSearchResult", field("title", &C::title),
                     field("snippet", &C::snippet), field("pageid", &C::pageid));
  }
};

struct WikiQuery {
  std::vector<WikiSearchResult> search;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<WikiQuery>("WikiQuery", field("search", &WikiQuery::search));
  }
};

struct WikiResponse {
  // Optional, so a reply without "query" yields no hits rather than a decoding failure.
  std::optional<WikiQuery> query;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<WikiResponse>("WikiResponse", field("query", &WikiResponse::query));
  }
};

bool keeps_in_path(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~;:@$!*(),/").find(c) != std::string_view::npos;
}

}  // namespace

std::string article_path(std::string_view title) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/wiki/";
  for (char c : title) {
    // Spaces become '_' before the check, so "C++ (lang)" becomes "/wiki/C%2B%2B_(lang)".
    if (c == ' ') c = '_';
    if (keeps_in_path(c)) {
      out.push_back(c);
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
  }
  return out;
}

// A '>' ends a tag and is dropped; an unclosed '<' drops the rest of the text, so "a <b>x</b>>"
// gives "a x". Entities such as "&quot;" are left as they are.
std::string strip_tags(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (in_tag) {
      in_tag = c != '>';
    } else if (c == '<') {
      in_tag = true;
    } else if (c != '>') {
      out.push_back(c);
    }
  }
  return out;
}

// Weight 1.2, shortcut "wiki", a 5-second limit.
WikipediaEngine::WikipediaEngine(std::shared_ptr<http::Transport> client)
    : config_{"Wikipedia", "wiki", {SearchCategory::kGeneral}, 1.2, 5, true},
      client_(std::move(client)) {}

Result<std::shared_ptr<WikipediaEngine>, std::string> WikipediaEngine::create() {
  auto client = make_engine_client();
  // The client's error text is passed on unchanged.
  if (!client) return unexpected(std::move(client).error());
  return std::make_shared<WikipediaEngine>(std::move(*client));
}

std::string WikipediaEngine::build_url(const SearchQuery& query) const {
  std::string url = "https://" + language_ + "." + std::string(kWikipediaDomain) +
                    "/w/api.php?action=query&list=search&srsearch=" +
                    percent_encode(query.query) + "&format=json&srlimit=10";
  // Ten hits per page: page 2 gives sroffset=10, and pages 0 and 1 add no offset; the unsigned
  // long long factor keeps a large page from overflowing 32 bits.
  if (query.page >= 2) url += "&sroffset=" + std::to_string((query.page - 1) * 10ULL);
  return url;
}

Result<std::vector<SearchResult>, SearchError> WikipediaEngine::read_reply(
    std::string_view body, const std::string& host, const std::string& url) {
  auto reply = json::from_str<WikiResponse>(body);
  if (!reply) {
    // The URL goes through http::mask_url before it enters the message, and the failure is of the
    // HTTP kind, not the parse kind.
    return unexpected(
        SearchError::http("error decoding response body for url (" + http::mask_url(url) + ")"));
  }
  std::vector<SearchResult> out;
  if (!reply->query) return out;
  for (WikiSearchResult& hit : reply->query->search) {
    SearchResult r;
    // The host comes from the caller, so the links point at the edition that was queried.
    r.url = "https://" + host + article_path(hit.title);
    r.content = strip_tags(hit.snippet);
    // The title is moved only after article_path has used it.
    r.title = std::move(hit.title);
    out.push_back(std::move(r));
  }
  return out;
}

rt::Task<Result<std::vector<SearchResult>, SearchError>> WikipediaEngine::search(
    std::shared_ptr<const SearchQuery> query, rt::CancellationToken token) const {
  std::string url = build_url(*query);
  auto body = co_await fetch_text(client_, url, std::move(token));
  if (!body) co_return unexpected(std::move(body).error());
  // The host is rebuilt from the same parts as in build_url.
  co_return read_reply(*body, language_ + "." + std::string(kWikipediaDomain), url);
}

}  // namespace ovrin::search

/*
 * Runs the "web_search" tool end to end. run_search reads the query and options from the JSON
 * arguments, builds a search::Search from comma-separated engine ids through an injected factory,
 * awaits one search and renders the merged hits as numbered text or as pretty JSON. WebSearchTool
 * holds only that factory and hands each execute call to run_search, so nothing is kept between
 * calls. Engine ids are filtered twice: a configured engine map can disable an id by name, and
 * known_engine then decides which ids reach the factory. real_search_engines maps the known ids to
 * the engines' constructors, and is_proxy_address checks the shape of a proxy text.
 */
#include "core/tools/builtin/web_search.hpp"

#include <memory>
#include <vector>

#include "core/tools/builtin/web_search_schema.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "search/html_engine.hpp"
#include "search/search.hpp"
#include "search/wikipedia.hpp"

namespace ovrin::code {

namespace {

// Log target shared by the skip and warning messages of the engine loop.
constexpr std::string_view kWebSearchLogTarget = "ovrin_code_core::tools::builtin::web_search";

// Turns one engine constructor's result into the factory's return type: an error text passes
// through, and a built engine is wrapped in an EngineHandle. The outer optional is always filled
// here; only the factory's unknown-id branch leaves it empty.
template <class E>
std::optional<Result<search::EngineHandle, std::string>> as_handle(
    Result<std::shared_ptr<E>, std::string> made) {
  if (!made) return unexpected(std::move(made).error());
  return search::EngineHandle(std::move(*made));
}

// A non-negative JSON integer member.
std::optional<std::uint64_t> whole_number(const json::Value& args, std::string_view key) {
  // Non-object args, a missing key, strings, negative numbers and fractions all give nullopt, so
  // the caller falls back to its default. For example, limit -1, "5" or 2.5 each become 10, as the
  // tests check.
  const json::Value* v = args.is_object() ? args.get(key) : nullptr;
  if (v == nullptr) return std::nullopt;
  if (v->is_u64()) return v->get_u64();
  if (v->is_i64() && *v->get_i64() >= 0) return static_cast<std::uint64_t>(*v->get_i64());
  return std::nullopt;
}

// Only a JSON string counts, so {"query":5} reads as missing and gets the "required" refusal
// rather than a type error.
std::optional<std::string> text_member(const json::Value& args, std::string_view key) {
  const json::Value* v = args.is_object() ? args.get(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Matching is exact and case-sensitive, so "DDG" is unknown. Only these ids are ever passed to the
// factory, and an injected factory sees no other text.
bool known_engine(std::string_view id) {
  return id == "ddg" || id == "brave" || id == "sogou" || id == "360" || id == "so360" ||
         id == "wiki";
}

// Builds the "(via ...)" list of a text hit by joining the engine names with ", ".
std::string joined_engines(const search::SearchResult& r) {
  std::string out;
  for (const std::string& e : r.engines) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

// Each hit becomes an object of content, engines, score, title and url, and the whole array is
// pretty-printed; engine errors never appear in this output.
std::string results_to_json(const std::vector<search::SearchResult>& shown) {
  json::Value list = json::Value::array();
  for (const search::SearchResult& r : shown) {
    json::Value engines = json::Value::array();
    for (const std::string& e : r.engines) engines.push_back(e);
    list.push_back(json::Value::object({{"content", r.content},
                                        {"engines", std::move(engines)},
                                        {"score", r.score},
                                        {"title", r.title},
                                        {"url", r.url}}));
  }
  return json::to_pretty(list);
}

// All three parameters are taken by value, so the coroutine frame owns its own copies and the
// caller's references need not outlive the task.
rt::Task<Result<ToolOutput, GeneralError>> run_search(json::Value args, ToolContext ctx,
                                                      SearchEngineFactory factory) {
  auto query_text = text_member(args, "query");
  if (!query_text) co_return ToolOutput::failure("query parameter is required");
  // A whitespace-only query is refused, but the untrimmed text is what gets searched and echoed in
  // every message.
  if (text::trim(*query_text).empty()) co_return ToolOutput::failure("query must not be empty");

  const std::optional<SearchConfig>& config = ctx.search_config;
  // An explicit engines string, even an empty one, wins over the configuration's default list,
  // which in turn replaces kDefaultSearchEngines.
  std::string engines_text = text_member(args, "engines")
                                 .value_or(config ? config->default_engines()
                                                  : std::string(kDefaultSearchEngines));
  // Limit is capped at 50 with default 10, so limit 100 gives 50. Timeout is capped at 60 seconds
  // and defaults to the configuration's value, or 10 without one.
  const std::uint64_t limit = std::min<std::uint64_t>(whole_number(args, "limit").value_or(10), 50);
  const std::uint64_t timeout = std::min<std::uint64_t>(
      whole_number(args, "timeout").value_or(config ? config->timeout : 10), 60);
  const std::string format = text_member(args, "format").value_or("text");
  const std::optional<std::string> proxy = text_member(args, "proxy");

  search::Search s;
  s.set_timeout(std::chrono::seconds(timeout));
  std::size_t added = 0;
  std::string_view rest = engines_text;
  // Splits on commas, with the last piece taking the rest after the final comma through substr(0,
  // npos). For " wiki , ddg,,nope" the trimmed pieces are "wiki", "ddg", "" and "nope": the first
  // two are added and the other two only logged, so added ends at 2.
  while (true) {
    std::size_t comma = rest.find(',');
    std::string piece(text::trim(rest.substr(0, comma)));
    // A non-empty configured engine map disables an id by name before the factory is asked, so a
    // disabled engine is never built. An empty map disables nothing.
    if (config && !config->engine.empty() && !config->engine_enabled(piece)) {
      OVRIN_DEBUG(kWebSearchLogTarget, "Skipping disabled engine: {}", piece);
    } else {
      std::optional<Result<search::EngineHandle, std::string>> made;
      // made stays empty for unknown ids, and an id the factory cannot build yields an error
      // Result; both fall through to the warning.
      if (known_engine(piece)) made = factory(piece);
      if (made && *made) {
        s.add_engine(std::move(**made));
        ++added;
      } else {
        OVRIN_WARN(kWebSearchLogTarget, "Unknown or unavailable search engine: {}", piece);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Empty engines text yields one empty piece and ends here, as does any list whose every piece
  // was disabled, unknown or unbuildable.
  if (added == 0) co_return ToolOutput::failure("No valid engines found in: " + engines_text);

  if (proxy && !text::trim(*proxy).empty() && is_proxy_address(text::trim(*proxy))) {
    OVRIN_WARN(kWebSearchLogTarget, "Proxy configuration is temporarily disabled due to API changes");
  }

  auto query = std::make_shared<const search::SearchQuery>(*query_text);
  // The token is a fresh one, so this call cannot cancel the search; only the timeout set above
  // bounds it.
  auto outcome = co_await s.search(query, rt::CancellationToken());
  if (!outcome) co_return ToolOutput::failure("Search failed: " + outcome.error().message());

  std::vector<search::SearchResult> shown = std::move(outcome->results);
  // The limit applies after the search has merged hits. Limit 0 empties the list and leads to the
  // no-results message, still as a success.
  if (shown.size() > limit) shown.resize(limit);
  std::string errors;
  // Per-engine failures such as a timeout do not fail the call. Text output and the no-results
  // message end with them, but the JSON branch below drops them.
  if (!outcome->errors.empty()) {
    errors = "\nEngine errors:\n";
    for (const auto& [engine, text] : outcome->errors) errors += "  - " + engine + ": " + text + "\n";
  }
  if (shown.empty()) {
    co_return ToolOutput::ok("No results found for query: \"" + *query_text + "\"" + errors);
  }
  // Only the exact lowercase "json" selects JSON; any other format, "JSON" included, falls through
  // to text.
  if (format == "json") co_return ToolOutput::ok(results_to_json(shown));

  // The header echoes the raw query and counts the hits after the limit, plus the search's own
  // elapsed milliseconds.
  std::string out = "Search results for \"" + *query_text + "\" (" + std::to_string(shown.size()) +
                    " results, " + std::to_string(outcome->search_time_ms) + "ms):\n\n";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const search::SearchResult& r = shown[i];
    out += std::to_string(i + 1) + ". " + r.title + "\n   URL: " + r.url + "\n   " + r.content +
           "\n   (via " + joined_engines(r) + ")\n\n";
  }
  co_return ToolOutput::ok(out + errors);
}

}  // namespace

// Each call of the returned function builds a new engine, and "360" and "so360" give the same kind
// of engine. Any other id gives nullopt.
SearchEngineFactory real_search_engines() {
  return [](std::string_view id) -> std::optional<Result<search::EngineHandle, std::string>> {
    if (id == "ddg") return as_handle(search::make_duckduckgo());
    if (id == "brave") return as_handle(search::make_brave());
    if (id == "sogou") return as_handle(search::make_sogou());
    if (id == "360" || id == "so360") return as_handle(search::make_search360());
    if (id == "wiki") return as_handle(search::WikipediaEngine::create());
    return std::nullopt;
  };
}

bool is_proxy_address(std::string_view text) {
  for (std::string_view scheme : {"socks5://", "https://", "http://"}) {
    if (text.starts_with(scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint64_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The port is checked digit by digit, so a long port stops before the value can overflow;
    // "65536" fails at its last digit, while "0" passes.
    if (value > 65535) return false;
  }
  return true;
}

// engines_ is the tool's only state. The header's default argument installs real_search_engines,
// and tests pass a fixture factory instead.
WebSearchTool::WebSearchTool(SearchEngineFactory engines) : engines_(std::move(engines)) {}

std::string WebSearchTool::name() const { return "web_search"; }

std::string WebSearchTool::description() const {
  return "Search the web using multiple search engines. Aggregates results from multiple engines "
         "(DuckDuckGo, Wikipedia, Brave, Sogou, 360, etc.). Supports proxy configuration for "
         "anti-crawler protection. Returns deduplicated and ranked results.";
}

json::Value WebSearchTool::parameters() const { return web_search_parameters(); }

rt::Task<Result<ToolOutput, GeneralError>> WebSearchTool::execute(const json::Value& args,
                                                                 const ToolContext& ctx) const {
  return run_search(args, ctx, engines_);
}

}  // namespace ovrin::code

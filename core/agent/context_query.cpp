/*
 * Renders context items and results as prompt blocks, builds the default query, and gathers
 * provider answers. Answers pair with providers by index; failed answers are logged and dropped,
 * and results without items are dropped silently.
 */
#include "core/agent/context_query.hpp"

#include <cassert>

#include "platform/log/log.hpp"

namespace ovrin::code {

std::string_view context_type_name(ContextType type) {
  switch (type) {
    case ContextType::Memory:
      return "Memory";
    case ContextType::Resource:
      return "Resource";
    case ContextType::Skill:
      return "Skill";
  }
  // Reached only for a value outside the three enumerators.
  return "Resource";
}

// Source and content are inserted as they are, with no escaping.
std::string ContextItem::to_prompt() const {
  std::string out = "<context";
  if (source) {
    out += " source=\"";
    out += *source;
    out += '"';
  }
  out += " type=\"";
  out += context_type_name(context_type);
  out += "\">\n";
  out += content;
  out += "\n</context>";
  return out;
}

std::string ContextResult::to_prompt() const {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += items[i].to_prompt();
  }
  return out;
}

// Only the query text and the Resource type are set; every other field keeps its member default.
ContextQuery ContextQuery::create(std::string query) {
  ContextQuery q;
  q.query = std::move(query);
  q.context_types = {ContextType::Resource};
  return q;
}

std::vector<std::string> provider_names(std::span<const ContextProviderHandle> providers) {
  std::vector<std::string> names;
  names.reserve(providers.size());
  for (const ContextProviderHandle& p : providers) names.push_back(p->name());
  return names;
}

std::vector<ContextResult> collect_context_results(
    std::span<const ContextProviderHandle> providers,
    std::span<const Result<ContextResult, GeneralError>> answers) {
  // Checked only when assertions are enabled, yet the loop indexes providers by the answers'
  // positions.
  assert(providers.size() == answers.size());
  std::vector<ContextResult> kept;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& answer = answers[i];
    if (!answer) {
      // Only the error's own message is logged, not its cause.
      OVRIN_WARN("ovrin_code_core::agent", "Context provider '{}' failed: {}",
                 providers[i]->name(), answer.error().message());
      continue;
    }
    if (answer->items.empty()) continue;
    kept.push_back(*answer);
  }
  return kept;
}

}  // namespace ovrin::code

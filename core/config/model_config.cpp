#include "core/config/model_config.hpp"

#include <string_view>

#include "core/records/debug_text.hpp"
#include "platform/text/float_display.hpp"

namespace ovrin::code {
namespace {

using debug_text::boolean;
using debug_text::optional_text;
using debug_text::quoted;
using debug_text::redact_url_for_debug;
using debug_text::secret;
using debug_text::texts;

void optional_url(std::string& out, const std::optional<std::string>& s) {
  debug_text::optional_field(out, s, [&](const std::string& u) { quoted(out, redact_url_for_debug(u)); });
}

}  // namespace

std::string debug_string(const ModelConfig& m) {
  std::string out = "ModelConfig { id: ";
  quoted(out, m.id);
  out += ", name: ";
  quoted(out, m.name);
  out += ", family: ";
  quoted(out, m.family);
  out += ", api_key: ";
  secret(out, m.api_key);
  out += ", base_url: ";
  optional_url(out, m.base_url);
  out += ", attachment: ";
  out += boolean(m.attachment);
  out += ", reasoning: ";
  out += boolean(m.reasoning);
  out += ", tool_call: ";
  out += boolean(m.tool_call);
  out += ", temperature: ";
  out += boolean(m.temperature);
  out += ", release_date: ";
  optional_text(out, m.release_date);
  out += ", modalities: ModelModalities { input: ";
  texts(out, m.modalities.input);
  out += ", output: ";
  texts(out, m.modalities.output);
  out += " }, cost: ModelCost { input: ";
  out += text::display_f64(m.cost.input);
  out += ", output: ";
  out += text::display_f64(m.cost.output);
  out += ", cache_read: ";
  out += text::display_f64(m.cost.cache_read);
  out += ", cache_write: ";
  out += text::display_f64(m.cost.cache_write);
  out += " }, limit: ModelLimit { context: ";
  out += std::to_string(m.limit.context);
  out += ", output: ";
  out += std::to_string(m.limit.output);
  out += " } }";
  return out;
}

std::string debug_string(const ProviderConfig& p) {
  std::string out = "ProviderConfig { name: ";
  quoted(out, p.name);
  out += ", api_key: ";
  secret(out, p.api_key);
  out += ", base_url: ";
  optional_url(out, p.base_url);
  out += ", models: [";
  for (size_t i = 0; i < p.models.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(p.models[i]);
  }
  out += "] }";
  return out;
}

}  // namespace ovrin::code

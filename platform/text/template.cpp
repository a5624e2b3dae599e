/*
 * Substitutes text in place by repeated find and replace. render_template builds "{key}" for each
 * pair in turn and runs replace_all over the whole output, so text inserted by an earlier pair is
 * searched by every later pair.
 */
#include "platform/text/template.hpp"

namespace ovrin::text {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, which keeps a replacement that contains `from`
    // from looping forever.
    pos += to.size();
  }
}

std::string render_template(std::string_view tmpl, std::span<const TemplatePair> pairs) {
  std::string out(tmpl);
  std::string placeholder;
  for (const auto& [key, value] : pairs) {
    placeholder.assign("{");
    placeholder += key;
    placeholder += '}';
    replace_all(out, placeholder, value);
  }
  return out;
}

std::string render_template(std::string_view tmpl, std::initializer_list<TemplatePair> pairs) {
  return render_template(tmpl, std::span<const TemplatePair>(pairs.begin(), pairs.size()));
}

}  // namespace ovrin::text

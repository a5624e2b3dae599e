// Plain-text substitution: every occurrence of a string, and "{key}" placeholders filled pair by
// pair. Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ovrin::text {

// Replaces every occurrence of `from` (scanning on after each replacement, so the inserted text
// is never searched again); an empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to);

using TemplatePair = std::pair<std::string_view, std::string_view>;

// Replaces every "{key}" by its value, pair after pair in the order given, so a value holding a
// later pair's placeholder is filled too. Unnamed placeholders stay; braces have no escape.
std::string render_template(std::string_view tmpl, std::span<const TemplatePair> pairs);
std::string render_template(std::string_view tmpl, std::initializer_list<TemplatePair> pairs);

}  // namespace ovrin::text

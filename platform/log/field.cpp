/*
 * Renders a field value for a log line by visiting its variant: booleans and integers as plain
 * text, doubles through the display formatter, and strings debug-quoted.
 */
#include "platform/log/field.hpp"

#include "platform/text/float_display.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::log {

std::string display_field_value(const FieldValue& v) {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return text::display_f64(d); }
    std::string operator()(const std::string& s) const { return text::debug_quoted(s); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace ovrin::log

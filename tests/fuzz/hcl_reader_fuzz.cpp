// Fuzz target for the HCL reader: any input either fails with a placed error or gives a body
// whose every expression prints as text that reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hcl/parser.hpp"
#include "platform/hcl/printer.hpp"

namespace {

void check_round_trip(const ovrin::hcl::Expression& e) {
  const std::string text = ovrin::hcl::to_hcl_text(e);
  auto again = ovrin::hcl::parse("x = " + text + "\n");
  if (!again || again->items.size() != 1) __builtin_trap();
  const auto* attr = std::get_if<ovrin::hcl::Attribute>(&again->items[0]);
  if (!attr || !(attr->value == e)) __builtin_trap();
}

void visit(const ovrin::hcl::Body& body) {
  for (const ovrin::hcl::Item& item : body.items) {
    if (const auto* attr = std::get_if<ovrin::hcl::Attribute>(&item)) {
      check_round_trip(attr->value);
    } else {
      visit(std::get<ovrin::hcl::Block>(item).body);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = ovrin::hcl::parse(text);
  if (!body) {
    const ovrin::hcl::ParseError& e = body.error();
    if (e.line == 0 || e.column == 0 || e.message.empty()) __builtin_trap();
    return 0;
  }
  visit(*body);
  return 0;
}

// The canonical HCL text of an expression ("a.b", "1 + 2", "x ? 1 : 2", "upper(\"x\")"), as
// shown in diagnostics. Reading the text back gives the same tree. Pure functions; safe from
// any thread.
#pragma once

#include <string>

#include "platform/hcl/expression.hpp"

namespace ovrin::hcl {

std::string to_hcl_text(const Expression& expr);
void append_hcl_text(std::string& out, const Expression& expr);

}  // namespace ovrin::hcl

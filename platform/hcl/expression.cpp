/*
 * Gives each HCL operator its source text and binding strength. The static_asserts keep the Kind
 * values in step with the indices of Expression::Node.
 */
#include "platform/hcl/expression.hpp"

namespace ovrin::hcl {

// Parens must be the last Kind, with one variant alternative per Kind.
static_assert(std::variant_size_v<Expression::Node> ==
              static_cast<size_t>(Expression::Kind::Parens) + 1);
// Kind::For, used as an index, must select the For alternative.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Expression::Kind::For),
                                                        Expression::Node>,
                             For>);

std::string_view operator_text(UnaryOp op) noexcept {
  switch (op) {
    case UnaryOp::Negate:
      return "-";
    case UnaryOp::Not:
      return "!";
  }
  // Reached only for values outside the enumerators.
  return "?";
}

std::string_view operator_text(BinaryOp op) noexcept {
  switch (op) {
    case BinaryOp::Or:
      return "||";
    case BinaryOp::And:
      return "&&";
    case BinaryOp::Equal:
      return "==";
    case BinaryOp::NotEqual:
      return "!=";
    case BinaryOp::Less:
      return "<";
    case BinaryOp::LessEqual:
      return "<=";
    case BinaryOp::Greater:
      return ">";
    case BinaryOp::GreaterEqual:
      return ">=";
    case BinaryOp::Add:
      return "+";
    case BinaryOp::Subtract:
      return "-";
    case BinaryOp::Multiply:
      return "*";
    case BinaryOp::Divide:
      return "/";
    case BinaryOp::Modulo:
      return "%";
  }
  return "?";
}

// Higher values bind tighter. Example: in "a || b && c", && (2) groups before || (1), and in "1 +
// 2 * 3", * (6) groups before + (5).
int precedence(BinaryOp op) noexcept {
  switch (op) {
    case BinaryOp::Or:
      return 1;
    case BinaryOp::And:
      return 2;
    case BinaryOp::Equal:
    case BinaryOp::NotEqual:
      return 3;
    case BinaryOp::Less:
    case BinaryOp::LessEqual:
    case BinaryOp::Greater:
    case BinaryOp::GreaterEqual:
      return 4;
    case BinaryOp::Add:
    case BinaryOp::Subtract:
      return 5;
    case BinaryOp::Multiply:
    case BinaryOp::Divide:
    case BinaryOp::Modulo:
      return 6;
  }
  // 0 for values outside the enumerators, lower than every real operator.
  return 0;
}

}  // namespace ovrin::hcl

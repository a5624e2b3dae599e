// Expression: one node of an HCL native-syntax expression tree as the reader gives it. Nothing
// is evaluated: templates keep their raw text, and variables, operators and calls stay as
// written. Plain value types (copies are deep); thread-safety is that of std::vector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovrin::hcl {

// Owns one sub-expression. Copies deeply, so that trees keep value semantics. A moved-from Box
// may only be assigned to or destroyed.
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const noexcept { return *p_; }
  T& operator*() noexcept { return *p_; }
  const T* operator->() const noexcept { return p_.get(); }
  T* operator->() noexcept { return p_.get(); }

  bool operator==(const Box& other) const { return *p_ == *other.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Expression;
struct ObjectItem;

struct Null {
  bool operator==(const Null&) const = default;
};

struct Bool {
  bool value = false;
  bool operator==(const Bool&) const = default;
};

// Integers without fraction or exponent that fit stay integers: u64 up to 2^64-1, i64 for a
// negated literal from -0 down to -2^63. Everything else is a double (infinite when out of range).
struct Number {
  std::variant<uint64_t, int64_t, double> value;
  bool operator==(const Number&) const = default;
};

// A quoted string without interpolations or directives, escapes decoded.
struct String {
  std::string value;
  bool operator==(const String&) const = default;
};

struct Heredoc {
  std::string marker;
  bool indented = false;  // written `<<-`: the common leading whitespace was stripped
  bool operator==(const Heredoc&) const = default;
};

// A quoted string holding `${...}` or `%{...}`, or any heredoc, kept unevaluated: `raw` is the
// source text between the quotes (escapes as written), or the heredoc's lines after
// indentation stripping, each with its newline.
struct Template {
  std::string raw;
  std::optional<Heredoc> heredoc;
  bool operator==(const Template&) const = default;
};

struct Tuple {
  std::vector<Expression> elements;
  bool operator==(const Tuple&) const = default;
};

// Items in source order, duplicates kept. A key written as a bare identifier is a Variable
// node that stands for that name itself.
struct Object {
  std::vector<ObjectItem> items;
  bool operator==(const Object&) const = default;
};

// `ns1::ns2::name(args...)`; `expand_final` when the last argument is followed by `...`.
struct FunctionCall {
  std::vector<std::string> namespaces;
  std::string name;
  std::vector<Expression> args;
  bool expand_final = false;
  bool operator==(const FunctionCall&) const = default;
};

struct Variable {
  std::string name;
  bool operator==(const Variable&) const = default;
};

// `object.name`. Traversals written after a splat apply to each element of the splat.
struct GetAttr {
  Box<Expression> object;
  std::string name;
  bool operator==(const GetAttr&) const = default;
};

// `collection[key]`, or the legacy `collection.0` form when `legacy` is set.
struct Index {
  Box<Expression> collection;
  Box<Expression> key;
  bool legacy = false;
  bool operator==(const Index&) const = default;
};

// `source.*` (attribute-only splat), or `source[*]` when `full` is set.
struct Splat {
  Box<Expression> source;
  bool full = false;
  bool operator==(const Splat&) const = default;
};

struct Conditional {
  Box<Expression> condition;
  Box<Expression> if_true;
  Box<Expression> if_false;
  bool operator==(const Conditional&) const = default;
};

enum class UnaryOp : uint8_t { Negate, Not };

struct Unary {
  UnaryOp op = UnaryOp::Negate;
  Box<Expression> operand;
  bool operator==(const Unary&) const = default;
};

enum class BinaryOp : uint8_t {
  Or,
  And,
  Equal,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  Add,
  Subtract,
  Multiply,
  Divide,
  Modulo,
};

struct Binary {
  BinaryOp op = BinaryOp::Add;
  Box<Expression> lhs;
  Box<Expression> rhs;
  bool operator==(const Binary&) const = default;
};

// `[for k, v in collection : value if condition]`, or with `key` set the object form
// `{for k, v in collection : key => value... if condition}`. `key_var` is empty when only one
// variable is named.
struct For {
  std::string key_var;
  std::string value_var;
  Box<Expression> collection;
  std::optional<Box<Expression>> key;
  Box<Expression> value;
  bool grouping = false;  // `...` after the value of the object form
  std::optional<Box<Expression>> condition;
  bool operator==(const For&) const = default;
};

struct Parens {
  Box<Expression> inner;
  bool operator==(const Parens&) const = default;
};

struct Expression {
  // In the order of the alternatives of Node.
  enum class Kind : uint8_t {
    Null,
    Bool,
    Number,
    String,
    Template,
    Tuple,
    Object,
    FunctionCall,
    Variable,
    GetAttr,
    Index,
    Splat,
    Conditional,
    Unary,
    Binary,
    For,
    Parens,
  };
  using Node =
      std::variant<Null, Bool, Number, String, Template, Tuple, Object, FunctionCall, Variable,
                   GetAttr, Index, Splat, Conditional, Unary, Binary, For, Parens>;

  Node node;

  Kind kind() const noexcept { return static_cast<Kind>(node.index()); }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&node);
  }

  bool operator==(const Expression&) const = default;
};

struct ObjectItem {
  Expression key;
  Expression value;
  bool operator==(const ObjectItem&) const = default;
};

// The operator as written in HCL text ("-", "!", "&&", "<=", ...).
std::string_view operator_text(UnaryOp op) noexcept;
std::string_view operator_text(BinaryOp op) noexcept;

// Binding strength of a binary operator, from 1 (`||`) to 6 (`*`, `/`, `%`).
int precedence(BinaryOp op) noexcept;

}  // namespace ovrin::hcl

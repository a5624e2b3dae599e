// Body: the attributes and blocks of an HCL document or of one block, in source order, as the
// reader gives them. Duplicate names are kept; deciding between them is left to the consumer.
// Plain value types (copies are deep); thread-safety is that of std::vector.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "platform/hcl/expression.hpp"

namespace ovrin::hcl {

// A place in the text: line from 1, column in characters (code points) from 1.
struct Position {
  size_t line = 0;
  size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Attribute;
struct Block;
using Item = std::variant<Attribute, Block>;

struct Body {
  std::vector<Item> items;
  bool operator==(const Body& other) const;  // defined once Item is complete
};

struct Attribute {
  std::string name;
  Expression value;
  Position pos;  // of the name
  bool operator==(const Attribute&) const = default;
};

// `type_name label... { body }`; labels are identifiers or quoted strings (escapes decoded).
struct Block {
  std::string type_name;
  std::vector<std::string> labels;
  Body body;
  Position pos;  // of the type name
  bool operator==(const Block&) const = default;
};

inline bool Body::operator==(const Body& other) const { return items == other.items; }

}  // namespace ovrin::hcl

/*
 * Converts a parsed HCL body to a JSON value tree by walking it recursively. hcl_body_to_value
 * handles a body's attributes and blocks, and it hands each attribute's expression to
 * hcl_expr_to_value, which recurses into tuples and objects. A block's type name is looked up in
 * two fixed tables: one decides whether its body keeps its names, the other whether repeated
 * blocks gather into an array. The EnvLookup is passed down every call and used only by env_call.
 * Problems are logged under kConfigLogTarget and become null or text, never errors.
 */
#include "core/config/hcl_value.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <variant>

#include "platform/hcl/printer.hpp"
#include "platform/json/messages.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

using json::Value;

// Unsigned is tried first, so a value above the int64 range, up to 18446744073709551615, stays
// exact. A non-finite double, such as one from "1e400", has no JSON form and becomes null.
Value number_value(const hcl::Number& n) {
  if (const auto* u = std::get_if<uint64_t>(&n.value)) return Value(*u);
  if (const auto* i = std::get_if<int64_t>(&n.value)) return Value(*i);
  const double d = std::get<double>(n.value);
  if (!std::isfinite(d)) return Value();
  return Value(d);
}

// An object key: an identifier is its name, a plain string its text, anything else its HCL
// text.
std::string object_key(const hcl::Expression& key) {
  if (const auto* v = key.as<hcl::Variable>()) return v->name;
  if (const auto* s = key.as<hcl::String>()) return s->value;
  return hcl::to_hcl_text(key);
}

Value env_call(const hcl::FunctionCall& call, const EnvLookup& env) {
  if (call.args.empty()) {
    OVRIN_WARN(kConfigLogTarget, "env() called with no arguments");
    return Value();
  }
  // Only a plain string literal names the variable; a template, identifier or nested call is
  // refused. Arguments after the first are ignored without a warning.
  const auto* name = call.args.front().as<hcl::String>();
  if (name == nullptr) {
    OVRIN_WARN(kConfigLogTarget, "env() expects a string argument, got: {}",
               hcl::to_hcl_text(call.args.front()));
    return Value();
  }
  // An empty EnvLookup counts as every variable being unset.
  std::optional<std::string> value = env ? env(name->value) : std::nullopt;
  // Bytes that are not UTF-8 are treated as unset, so one debug message covers both cases.
  if (!value || !text::is_valid_utf8(*value)) {
    OVRIN_DEBUG(kConfigLogTarget, "env({}) is not set, returning null",
                json::debug_quoted(name->value));
    return Value();
  }
  return Value(std::move(*value));
}

bool is_list_block(std::string_view type_name) {
  return type_name == "providers" || type_name == "models" || type_name == "mcp_servers";
}

bool keeps_keys(std::string_view type_name) { return type_name == "env" || type_name == "headers"; }

}  // namespace

// Works one UTF-8 character at a time, so upper-casing applies to a whole character, and to_upper
// may return more bytes than it got ("ß" gives "SS"). upper_next survives a run of underscores and
// is cleared only after a character is written, so a trailing run leaves nothing behind.
std::string snake_to_camel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper_next = false;
  while (!name.empty()) {
    if (name.front() == '_') {
      upper_next = true;
      name.remove_prefix(1);
      continue;
    }
    const text::Utf8Char c = text::decode_utf8_char(name);
    const std::string_view piece = name.substr(0, c.len);
    if (upper_next) {
      out += text::to_upper(piece);
      upper_next = false;
    } else {
      out.append(piece);
    }
    name.remove_prefix(c.len);
  }
  return out;
}

Value hcl_expr_to_value(const hcl::Expression& expr, const EnvLookup& env) {
  using K = hcl::Expression::Kind;
  switch (expr.kind()) {
    case K::Null:
      return Value();
    case K::Bool:
      return Value(expr.as<hcl::Bool>()->value);
    case K::Number:
      return number_value(*expr.as<hcl::Number>());
    case K::String:
      return Value(expr.as<hcl::String>()->value);
    case K::Template:
      return Value(expr.as<hcl::Template>()->raw);
    case K::Tuple: {
      Value::Array items;
      const auto& elements = expr.as<hcl::Tuple>()->elements;
      items.reserve(elements.size());
      for (const auto& e : elements) items.push_back(hcl_expr_to_value(e, env));
      return Value(std::move(items));
    }
    case K::Object: {
      Value::Object members;
      for (const auto& item : expr.as<hcl::Object>()->items) {
        // A key repeated within one object keeps its last value: { a = 1, a = 3 } gives a = 3.
        members.insert_or_assign(object_key(item.key), hcl_expr_to_value(item.value, env));
      }
      return Value(std::move(members));
    }
    case K::FunctionCall: {
      const auto& call = *expr.as<hcl::FunctionCall>();
      if (call.name == "env") return env_call(call, env);
      OVRIN_WARN(kConfigLogTarget, "Unsupported HCL function: {}()", call.name);
      // The arguments are dropped; only the name followed by "()" remains.
      return Value(call.name + "()");
    }
    case K::Variable:
    case K::GetAttr:
    case K::Index:
    case K::Splat:
    case K::Conditional:
    case K::Unary:
    case K::Binary:
    case K::For:
    case K::Parens:
      // Not evaluated: the configuration has no variables or operators of its own.
      return Value(hcl::to_hcl_text(expr));
  }
  return Value();
}

// Two passes, attributes first and blocks second. This is why a block replaces an attribute of its
// key wherever the attribute stands, and why list blocks are appended after the elements of a list
// attribute.
Value hcl_body_to_value(const hcl::Body& body, bool keep_keys, const EnvLookup& env) {
  Value::Object out;
  auto key_of = [&](const std::string& name) { return keep_keys ? name : snake_to_camel(name); };
  for (const auto& item : body.items) {
    if (const auto* a = std::get_if<hcl::Attribute>(&item)) {
      out.insert_or_assign(key_of(a->name), hcl_expr_to_value(a->value, env));
    }
  }
  for (const auto& item : body.items) {
    const auto* b = std::get_if<hcl::Block>(&item);
    if (b == nullptr) continue;
    // The nested body's switch comes from the block's own type name, not from keep_keys. So the
    // kept names reach one level only: a block inside an env block converts its attributes again.
    Value nested = hcl_body_to_value(b->body, keeps_keys(b->type_name), env);
    // The key follows the parent's keep_keys, while is_list_block checks the name as written.
    // "mcpServers" is therefore an ordinary block, and a block named "providers" inside env still
    // gathers into a list.
    std::string key = key_of(b->type_name);
    if (!is_list_block(b->type_name)) {
      out.insert_or_assign(std::move(key), std::move(nested));
      continue;
    }
    // try_emplace leaves an existing value in place. An earlier list attribute or list block gets
    // appended to, and any other value makes the block drop.
    auto [it, inserted] = out.try_emplace(std::move(key), Value::Array{});
    // An attribute of the same name that is not a list keeps its value; the block is dropped.
    if (it->second.is_array()) it->second.as_array().push_back(std::move(nested));
  }
  return Value(std::move(out));
}

}  // namespace ovrin::code

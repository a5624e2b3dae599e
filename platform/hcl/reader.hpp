// The recursive-descent reader behind parse(): one instance reads one text. Internal to the
// HCL library; the grammar of bodies and expressions is in reader.cpp, that of strings,
// templates and heredocs in reader_templates.cpp. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/hcl/lexical.hpp"
#include "platform/hcl/parser.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::hcl::detail {

static_assert(kMaxDepth == 256, "the messages below name the limit");
inline constexpr std::string_view kExpressionTooDeep =
    "expression nested too deeply (more than 256 levels)";
inline constexpr std::string_view kBlocksTooDeep =
    "blocks nested too deeply (more than 256 levels)";

inline std::string quoted(std::string_view s) { return text::debug_quoted(s); }

// An expression with its nesting level, which bounds the depth of the tree (and so the
// recursion of everything that walks it later).
struct Node {
  Expression expr;
  int depth = 0;
};

// An open `%{ if }` (possibly past its `%{ else }`) or `%{ for }` of one template.
struct Directive {
  enum class Kind : uint8_t { If, Else, For };
  Kind kind;
  size_t at;
};

// Sets whether newlines end the construct being read, restoring the outer mode on exit: they
// do in bodies and object items, not inside brackets, parentheses and template sequences.
class NewlineMode {
 public:
  NewlineMode(bool& flag, bool significant) : flag_(flag), saved_(flag) { flag = significant; }
  ~NewlineMode() { flag_ = saved_; }
  NewlineMode(const NewlineMode&) = delete;
  NewlineMode& operator=(const NewlineMode&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : lex_(text) {}

  Result<Body, ParseError> run();

 private:
  struct OpenBlock {
    size_t at;
    std::string_view name;
  };

  // Lexical shorthands over the cursor.
  int peek(size_t k = 0) const { return lex_.peek(p_ + k); }
  bool at_end() const { return p_ >= lex_.size(); }
  bool at_newline() const { return lex_.newline_len(p_) > 0; }
  bool looking_at(std::string_view t) const { return lex_.text().substr(p_, t.size()) == t; }
  bool at_keyword(std::string_view word) const {
    return looking_at(word) && lex_.ident_len(p_) == word.size();
  }
  std::string_view slice(size_t from, size_t to) const {
    return lex_.text().substr(from, to - from);
  }
  std::string found() const { return lex_.describe(p_); }

  // Spaces, tabs and comments; newlines too unless they are significant here.
  void skip_space();
  void skip_space_and_newlines() {
    NewlineMode nl(newlines_, false);
    skip_space();
  }

  // Records the first error only: later ones follow from it.
  bool fail_at(size_t offset, std::string message);
  bool fail_here(std::string message) { return fail_at(p_, std::move(message)); }
  bool fail_unclosed(size_t open, std::string_view what, char close);
  // Gives `out` one more level above its deepest part `child_depth`.
  bool nest(Node& out, size_t at, int child_depth);

  // Each parse_ function reads one construct at the cursor into `out`, or records the error and
  // returns false.
  bool parse_body(Body& out, const OpenBlock* open);
  bool parse_item(Body& out, bool& was_block);
  bool parse_label(std::vector<std::string>& labels);

  bool parse_expression(Node& out);
  bool parse_conditional(Node& out);
  bool parse_binary(int min_precedence, Node& out);
  bool parse_unary(Node& out);
  bool parse_postfix(Node& out);
  bool parse_primary(Node& out);
  bool parse_name(Node& out);
  bool parse_call(Node& out, size_t at, std::vector<std::string> namespaces, std::string name);
  bool parse_number(Node& out);
  bool parse_parens(Node& out);
  bool parse_tuple(Node& out);
  bool parse_object(Node& out);
  bool at_for_expression();
  bool parse_for_head(std::string& key_var, std::string& value_var, Node& collection);
  bool parse_for(Node& out, size_t open, char close);
  bool parse_quoted(Node& out);
  bool parse_escape(size_t string_start, std::string& out);
  bool parse_template_sequence(std::vector<Directive>& open);
  bool close_directives(const std::vector<Directive>& open);
  bool parse_heredoc(Node& out);

  Lexical lex_;
  size_t p_ = 0;
  bool newlines_ = true;
  int level_ = 0;        // expression recursion
  int block_level_ = 0;  // block recursion
  bool failed_ = false;
  ParseError error_;
};

}  // namespace ovrin::hcl::detail

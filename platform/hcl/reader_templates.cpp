/*
 * Reads quoted strings and heredocs. A quoted string with no `${` or `%{` sequence is decoded,
 * escapes applied, into a String; once a sequence appears the undecoded text between the quotes
 * becomes a Template instead. Each sequence is checked by parse_template_sequence, which parses
 * and discards its expression and keeps a stack of open if/for directives that close_directives
 * must find empty at the end. Heredocs share that check and stack but have no escapes, and their
 * content ends at a line holding only the marker.
 */
#include <utility>

#include "platform/hcl/reader.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::hcl::detail {

bool Reader::parse_quoted(Node& out) {
  const size_t start = p_;
  ++p_;
  std::string value;
  bool is_template = false;
  std::vector<Directive> open;
  for (;;) {
    const int c = peek();
    // Quoted strings cannot span lines; the error points at the opening quote, not at where
    // reading stopped.
    if (c < 0 || c == '\n' || c == '\r') {
      return fail_at(start, std::string("unterminated string: expected '\"' before the end of ") +
                                (c < 0 ? "input" : "the line"));
    }
    if (c == '"') break;
    if (c == '\\') {
      if (!parse_escape(start, value)) return false;
    } else if ((c == '$' || c == '%') && peek(1) == '{') {
      is_template = true;
      if (!parse_template_sequence(open)) return false;
    } else if ((c == '$' || c == '%') && peek(1) == c && peek(2) == '{') {
      value += static_cast<char>(c);
      value += '{';
      p_ += 3;
    } else {
      value += static_cast<char>(c);
      ++p_;
    }
  }
  if (!close_directives(open)) return false;
  // The raw slice omits both quotes and keeps escapes and doubled markers as written.
  std::string_view raw = slice(start + 1, p_);
  ++p_;
  if (is_template) {
    out.expr = Expression{Template{std::string(raw), std::nullopt}};
  } else {
    out.expr = Expression{String{std::move(value)}};
  }
  return true;
}

// Called with the cursor on the backslash; on success it moves past the whole escape, two
// characters or two plus the digit count.
bool Reader::parse_escape(size_t string_start, std::string& out) {
  const size_t at = p_;
  const int e = peek(1);
  switch (e) {
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case 'u':
    case 'U': {
      const size_t want = e == 'u' ? 4 : 8;
      size_t n = 0;
      char32_t cp = 0;
      while (n < want && is_hex_digit(peek(2 + n))) {
        cp = cp * 16 + static_cast<char32_t>(hex_digit_value(peek(2 + n)));
        ++n;
      }
      const std::string_view seq = slice(at, at + 2 + n);
      if (n < want) {
        return fail_at(at, "invalid escape sequence " + quoted(seq) + ": expected " +
                               std::to_string(want) + " hexadecimal digits");
      }
      // Surrogate halves and values past 0x10FFFF cannot be encoded as UTF-8, so they are
      // rejected.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return fail_at(at,
                       "invalid escape sequence " + quoted(seq) + ": not a Unicode scalar value");
      }
      text::append_utf8(out, cp);
      p_ += 2 + want;
      return true;
    }
    default: {
      // A backslash at the end of a line or input means the string never closed, so that error
      // wins over a bad escape.
      if (e < 0 || e == '\n' || e == '\r') {
        return fail_at(string_start,
                       std::string("unterminated string: expected '\"' before the end of ") +
                           (e < 0 ? "input" : "the line"));
      }
      // The whole UTF-8 character after the backslash is quoted, so a multi-byte character is not
      // cut in the message.
      const size_t len = text::decode_utf8_char(lex_.text().substr(at + 1)).len;
      return fail_at(at, "invalid escape sequence " + quoted(slice(at, at + 1 + len)) +
                             " (expected \\n, \\r, \\t, \\\", \\\\, \\uNNNN or \\UNNNNNNNN)");
    }
  }
  p_ += 2;
  return true;
}

// At "${" or "%{": one interpolation or directive, checked and skipped; the text stays raw.
bool Reader::parse_template_sequence(std::vector<Directive>& open) {
  const size_t at = p_;
  const bool directive = peek() == '%';
  p_ += 2;
  // A strip marker `~` is accepted and skipped; nothing records it.
  if (peek() == '~') ++p_;
  // Inside a sequence newlines are insignificant; the outer mode returns when nl goes out of
  // scope.
  NewlineMode nl(newlines_, false);
  if (!directive) {
    Node inner;
    if (!parse_expression(inner)) return false;
  } else {
    skip_space();
    if (at_keyword("if")) {
      p_ += 2;
      Node condition;
      if (!parse_expression(condition)) return false;
      open.push_back({Directive::Kind::If, at});
    } else if (at_keyword("else")) {
      // Only an open If accepts else; turning it into Else makes a second else fail here.
      if (open.empty() || open.back().kind != Directive::Kind::If) {
        return fail_at(at, "\"%{ else }\" without a matching \"%{ if }\"");
      }
      p_ += 4;
      open.back().kind = Directive::Kind::Else;
    } else if (at_keyword("endif")) {
      // endif closes either an If or an If already past its else.
      if (open.empty() || open.back().kind == Directive::Kind::For) {
        return fail_at(at, "\"%{ endif }\" without a matching \"%{ if }\"");
      }
      p_ += 5;
      open.pop_back();
    } else if (at_keyword("for")) {
      std::string key_var, value_var;
      Node collection;
      if (!parse_for_head(key_var, value_var, collection)) return false;
      open.push_back({Directive::Kind::For, at});
    } else if (at_keyword("endfor")) {
      if (open.empty() || open.back().kind != Directive::Kind::For) {
        return fail_at(at, "\"%{ endfor }\" without a matching \"%{ for }\"");
      }
      p_ += 6;
      open.pop_back();
    } else {
      return fail_here("expected a template directive (if, else, endif, for or endfor), found " +
                       found());
    }
  }
  skip_space();
  if (peek() == '~' && peek(1) == '}') ++p_;
  if (peek() != '}') {
    if (at_end()) {
      return fail_at(at, std::string("unclosed \"") + (directive ? "%{" : "${") +
                             "\": expected '}' before the end of input");
    }
    return fail_here(std::string("expected '}' to end the ") +
                     (directive ? "directive" : "interpolation") + ", found " + found());
  }
  ++p_;
  return true;
}

// Only the innermost unclosed directive is reported, at its opening position.
bool Reader::close_directives(const std::vector<Directive>& open) {
  if (open.empty()) return true;
  const bool is_for = open.back().kind == Directive::Kind::For;
  return fail_at(open.back().at, is_for ? "unterminated \"%{ for }\": expected \"%{ endfor }\""
                                        : "unterminated \"%{ if }\": expected \"%{ endif }\"");
}

bool Reader::parse_heredoc(Node& out) {
  const size_t start = p_;
  p_ += 2;
  const bool indented = peek() == '-';
  if (indented) ++p_;
  const size_t n = lex_.ident_len(p_);
  if (n == 0) {
    return fail_here(std::string("expected a heredoc marker (an identifier) after \"") +
                     (indented ? "<<-" : "<<") + "\", found " + found());
  }
  const std::string_view marker = slice(p_, p_ + n);
  p_ += n;
  const size_t nl = lex_.newline_len(p_);
  if (nl == 0) {
    return fail_here("expected a newline after the heredoc marker " + quoted(marker) + ", found " +
                     found());
  }
  p_ += nl;
  const size_t content = p_;
  size_t content_end = 0;
  std::vector<Directive> open;
  bool line_start = true;
  for (;;) {
    // The marker is only looked for at line starts; content_end is the start of the marker line,
    // so the newline before it stays in the content.
    if (line_start) {
      line_start = false;
      if (size_t end = lex_.marker_line_end(p_, marker); end != Lexical::npos) {
        content_end = p_;
        p_ = end;
        break;
      }
    }
    const int c = peek();
    if (c < 0) {
      return fail_at(start, "unterminated heredoc: expected a line holding only " + quoted(marker));
    }
    // Only '\n' starts a new line, which also covers the end of "\r\n".
    if (c == '\n') {
      ++p_;
      line_start = true;
    } else if ((c == '$' || c == '%') && peek(1) == '{') {
      if (!parse_template_sequence(open)) return false;
    } else if ((c == '$' || c == '%') && peek(1) == c && peek(2) == '{') {
      // An escaped `$${` or `%%{` is skipped whole so it is not read as a sequence.
      p_ += 3;
    } else {
      ++p_;
    }
  }
  if (!close_directives(open)) return false;
  std::string raw(slice(content, content_end));
  // For `<<-` the indentation shared by the lines is removed after the content is cut out.
  if (indented) raw = strip_common_indent(raw);
  out.expr = Expression{Template{std::move(raw), Heredoc{std::string(marker), indented}}};
  return true;
}

}  // namespace ovrin::hcl::detail

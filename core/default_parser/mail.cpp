/*
 * Parses mail messages into a tree of MIME parts and extracts their text, and separately scans RTF
 * into plain text. parse_mime_message starts parse_part at depth 0. parse_part unfolds headers
 * into MimePart::headers through store_header, then either splits a multipart body at its boundary
 * lines and recurses on each piece, or decodes a single body. mail_body_text walks the finished
 * tree depth-first for the first non-empty text, and extract_eml turns selected headers and that
 * text into at most two blocks. rtf_text shares only hex_value with the MIME code: it is one pass
 * that copies text and drops control words.
 */
#include "core/default_parser/mail.hpp"

#include "core/default_parser/html_text.hpp"
#include "core/default_parser/text_blocks.hpp"
#include "platform/base/base64.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Drops each \r that directly precedes \n and keeps a lone \r, so "a\r\nb\rc" becomes "a\nb\rc".
std::string replace_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Gives the value 0 to 15 of one hexadecimal digit in either case, or -1 for anything else;
// callers use -1 to reject an escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps one entry per name, ignoring case. A repeat overwrites both the value and the stored
// spelling in the earlier entry's slot, so "Subject" followed by "subject" leaves a single entry
// named "subject".
void store_header(MimePart& part, std::string name, std::string_view value) {
  std::string v(text::trim(value));
  for (auto& [n, old] : part.headers) {
    if (text::ascii_iequals(n, name)) {
      n = std::move(name);
      old = std::move(v);
      return;
    }
  }
  part.headers.emplace_back(std::move(name), std::move(v));
}

// Looks through the ;-separated parameters after the media type for one named boundary, in any
// case. Spaces around the name and value are trimmed and surrounding quotes stripped, so
// "multipart/mixed; BOUNDARY = q" gives "q".
std::optional<std::string> boundary_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    size_t next = content_type.find(';', pos + 1);
    std::string_view piece = content_type.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    size_t eq = piece.find('=');
    // A parameter with no '=', such as a bare "charset", ends the whole search, so a boundary
    // placed after it is never found.
    if (eq == std::string_view::npos) return std::nullopt;
    if (text::ascii_iequals(text::trim(piece.substr(0, eq)), "boundary")) {
      std::string_view b = text::trim(piece.substr(eq + 1));
      while (!b.empty() && b.front() == '"') b.remove_prefix(1);
      while (!b.empty() && b.back() == '"') b.remove_suffix(1);
      return std::string(b);
    }
  }
  return std::nullopt;
}

// Splits headers from body at the first blank line, trying CRLF before LF. Text with no blank line
// at all is treated as all body and no headers.
MimePart parse_part(std::string_view text, size_t depth) {
  MimePart part;
  std::string_view head, body;
  if (size_t at = text.find("\r\n\r\n"); at != std::string_view::npos) {
    head = text.substr(0, at);
    body = text.substr(at + 4);
  } else if (size_t at2 = text.find("\n\n"); at2 != std::string_view::npos) {
    head = text.substr(0, at2);
    body = text.substr(at2 + 2);
  } else {
    body = text;
  }

  std::optional<std::string> pending_name;
  std::string pending_value;
  size_t start = 0;
  // Unfolds line by line. A line starting with a space or tab joins the pending header with one
  // space. A continuation with no header before it is dropped. A line without a colon ends the
  // pending header and is otherwise ignored.
  while (start <= head.size() && !head.empty()) {
    size_t nl = head.find('\n', start);
    std::string_view line = head.substr(
        start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (pending_name) {
        if (!pending_value.empty()) pending_value += ' ';
        pending_value += text::trim(line);
      }
    } else {
      // A header is stored only once the next non-continuation line or the end of the head is
      // reached, so all of its continuation lines are already in its value.
      if (pending_name) store_header(part, std::move(*pending_name), pending_value);
      pending_name.reset();
      pending_value.clear();
      if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        pending_name = std::string(text::trim(line.substr(0, colon)));
        pending_value = std::string(text::trim(line.substr(colon + 1)));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (pending_name) store_header(part, std::move(*pending_name), pending_value);

  const std::string* type = part.header("Content-Type");
  // With no Content-Type the part is treated as UTF-8 plain text, which mail_body_text then reads
  // as text.
  part.content_type = type ? *type : "text/plain; charset=utf-8";
  const std::string* enc_header = part.header("Content-Transfer-Encoding");
  std::string encoding = enc_header ? *enc_header : "";

  std::optional<std::string> boundary = boundary_of(part.content_type);
  // Boundary lines are matched on LF-only text, so CRLF and LF messages split the same way.
  std::string unix_body = replace_crlf(body);
  // At kMaxMimeDepth the boundary is ignored, and the whole multipart text falls through to be
  // stored as one body; this is what stops the recursion.
  if (boundary && depth < kMaxMimeDepth) {
    const std::string delimiter = "--" + *boundary;
    const std::string closing = delimiter + "--";
    // collecting stays absent until the first delimiter, so preamble text is dropped. has_lines
    // tells a part with no lines apart from one holding a single empty line.
    std::optional<std::string> collecting;
    bool has_lines = false;
    auto finish = [&]() {
      // A collected part is parsed one level deeper, and only if it received at least one line.
      if (collecting && has_lines) part.parts.push_back(parse_part(*collecting, depth + 1));
      collecting.reset();
      has_lines = false;
    };
    std::string_view rest = unix_body;
    size_t pos = 0;
    while (pos <= rest.size()) {
      size_t nl = rest.find('\n', pos);
      std::string_view line = rest.substr(
          pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      // The empty remainder after a final newline is not treated as a line.
      if (nl == std::string_view::npos && line.empty()) break;
      // The closing delimiter ends the scan and drops the epilogue. If no closing delimiter
      // appears, the loop ends without calling finish, so the part still being collected is not
      // kept.
      if (line == closing) {
        finish();
        break;
      }
      if (line == delimiter) {
        finish();
        collecting.emplace();
      } else if (collecting) {
        if (has_lines) *collecting += '\n';
        *collecting += line;
        has_lines = true;
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // A multipart part keeps an empty body; its text lives in parts.
    return part;
  }

  std::string decoded = std::move(unix_body);
  if (text::ascii_iequals(encoding, "base64")) {
    std::string joined;
    // Base64 lines are trimmed and concatenated before decoding, so "aGVs\n bG8=" becomes
    // "aGVsbG8=", which decodes to "hello".
    for (std::string_view line : text_lines(decoded)) joined += text::trim(line);
    Result<std::string, Base64Error> bytes = base64_decode(joined);
    // If decoding fails or the bytes are not valid UTF-8, the still-encoded text is kept as the
    // body.
    if (bytes && text::is_valid_utf8(*bytes)) decoded = std::move(*bytes);
  } else if (text::ascii_iequals(encoding, "quoted-printable")) {
    decoded = decode_quoted_printable(decoded);
  }
  part.body = std::string(text::trim(decoded));
  return part;
}

}  // namespace

// Returns the first entry matching in any case; store_header keeps names unique, so it is the only
// match. The pointer points into headers.
const std::string* MimePart::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

// Decodes =XX hex escapes and removes soft line breaks (= before LF or CRLF). An = that starts no
// valid escape is kept literally, so "=ZZ" and a trailing "=4" pass through unchanged.
std::string decode_quoted_printable(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c != '=') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) {  // "=" as the last byte
      out += c;
      ++i;
      continue;
    }
    if (body[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (body[i + 1] == '\r' && i + 2 < body.size() && body[i + 2] == '\n') {
      i += 3;
      continue;
    }
    if (i + 2 >= body.size()) {  // one byte left after "="
      out += c;
      ++i;
      continue;
    }
    int hi = hex_value(body[i + 1]), lo = hex_value(body[i + 2]);
    if (hi >= 0 && lo >= 0) {
      // For example, =C3 gives 12*16+3 = 195.
      out += static_cast<char>(hi * 16 + lo);
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  // Decoded bytes need not form valid UTF-8 (for example =FF alone); the lossy pass replaces them
  // with U+FFFD.
  return text::decode_utf8_lossy(out);
}

MimePart parse_mime_message(std::string_view text) { return parse_part(text, 0); }

// Sub-parts are tried in order and the first with non-blank text wins, so a plain part placed
// before an HTML alternative is chosen. A part's own body counts only for text/ types. HTML is
// rendered, and the raw markup is used if rendering fails. Other types, such as images, give empty
// text.
std::string mail_body_text(const MimePart& part) {
  for (const MimePart& sub : part.parts) {
    std::string t = mail_body_text(sub);
    if (!text::trim(t).empty()) return t;
  }
  std::string type = text::to_ascii_lower(part.content_type);
  if (type.starts_with("text/html")) {
    std::optional<std::string> rendered = render_html_text(part.body);
    return std::string(text::trim(rendered ? *rendered : part.body));
  }
  if (type.starts_with("text/")) return std::string(text::trim(part.body));
  return {};
}

// A read failure is returned unchanged. The listed headers are emitted in this fixed order
// whatever their order in the message, each as "Name: value" with the name spelled as listed. The
// ordinals 1 and 2 are fixed, so a body without headers still has ordinal 2.
Result<ParsedDocument, ParserError> extract_eml(const std::filesystem::path& path) {
  Result<std::string, ParserError> text = read_document_text(path, context_msg::read_eml_file);
  if (!text) return unexpected(std::move(text).error());
  MimePart message = parse_mime_message(*text);
  std::vector<DocumentBlock> blocks;
  std::string lines;
  for (std::string_view name : {"Subject", "From", "To", "Cc", "Date"}) {
    if (const std::string* v = message.header(name)) {
      if (!lines.empty()) lines += '\n';
      lines += name;
      lines += ": ";
      lines += *v;
    }
  }
  if (!lines.empty()) {
    blocks.push_back({BlockKind::EmailHeader, std::move(lines), "headers",
                      BlockLocation{"message", std::nullopt, 1}});
  }
  std::string body = mail_body_text(message);
  if (!text::trim(body).empty()) {
    blocks.push_back({BlockKind::Paragraph, std::move(body), "body",
                      BlockLocation{"message", std::nullopt, 2}});
  }
  return finish_document(path, std::move(blocks));
}

// Works in a single pass. Braces and \r are dropped and other plain characters copied. \\, \{ and
// \} give the literal character, and \'hh gives one Latin-1 character as UTF-8. Any other
// backslash starts a control word: letters, an optional signed number and one optional space, all
// skipped, with par and line emitting a newline.
std::string rtf_text(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < s.size()) {
    char c = s[i];
    if (c == '{' || c == '}' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;  // a backslash at the very end
    char n = s[i + 1];
    if (n == '\\' || n == '{' || n == '}') {
      out += n;
      i += 2;
      continue;
    }
    if (n == '\'') {
      // The next two characters, read as hexadecimal, are a Latin-1 code point.
      size_t first = i + 2;
      if (first >= s.size()) break;
      // Steps by whole UTF-8 characters, so a multibyte character after \' is skipped whole rather
      // than split. The escape is decoded only when both characters are single hexadecimal bytes;
      // otherwise both are dropped, as with \'zz.
      size_t second = first + text::decode_utf8_char(s.substr(first)).len;
      if (second >= s.size()) break;
      size_t after = second + text::decode_utf8_char(s.substr(second)).len;
      int hi = hex_value(s[first]), lo = hex_value(s[second]);
      if (hi >= 0 && lo >= 0 && second == first + 1 && after == second + 1) {
        // For example, \'e9 gives 14*16+9 = 233, which is U+00E9 appended as two UTF-8 bytes.
        text::append_utf8(out, static_cast<char32_t>(hi * 16 + lo));
      }
      i = after;
      continue;
    }
    // For a control symbol such as \~ the word is empty and only the backslash is consumed, so the
    // symbol itself is copied on the next step.
    size_t j = i + 1;
    while (j < s.size() && is_alpha(s[j])) ++j;
    std::string_view word = s.substr(i + 1, j - i - 1);
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '-')) ++j;
    // One space after a control word is its delimiter and is consumed, so "\b0 bold" yields
    // "bold".
    if (j < s.size() && s[j] == ' ') ++j;
    if (word == "par" || word == "line") out += '\n';
    i = j;
  }
  return out;
}

Result<std::string, ParserError> rtf_to_text(const std::filesystem::path& path) {
  Result<std::string, ParserError> text = read_document_text(path, context_msg::read_rtf_file);
  if (!text) return unexpected(std::move(text).error());
  return normalize_text(rtf_text(*text));
}

}  // namespace ovrin::code

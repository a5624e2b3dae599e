/*
 * Renders a parsed Document as Markdown or as plain text wrapped to a column width. A Renderer
 * walks the tree from the document node. container sorts children into inline runs, gathered in an
 * Inline that collapses white space, and block elements. A run is flushed as a paragraph whenever
 * a block element or the end is met. block handles headings, lists, pre, blockquotes, tables,
 * definition terms and rules, while inline_element handles emphasis, code spans, images and links.
 * Blocks are joined by blank lines, and every level of indentation narrows the width, never below
 * kMinWidth.
 */
#include "platform/html/render.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/html/chars.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::html {

namespace {

// kText wraps paragraphs and leaves out link targets, image sources, code fences and the table
// header rule; both styles keep the emphasis and code-span marks.
enum class Style { kMarkdown, kText };

// Narrowest column count a nested block is laid out in, however deep its indentation.
constexpr std::size_t kMinWidth = 10;

// A linear search, called with each element's tag name.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Elements whose content is never rendered, whether they stand among blocks, list items or inline
// content.
constexpr std::array<std::string_view, 5> kDropped = {"script", "style", "head", "template",
                                                      "noscript"};

// Elements that end the current paragraph and are laid out as blocks of their own; is_block adds
// ul to these.
constexpr std::array<std::string_view, 40> kBlocks = {
    "address", "article", "aside",  "blockquote", "body",   "caption", "center", "dd",
    "details", "dialog",  "dir",    "div",        "dl",     "dt",      "fieldset", "figcaption",
    "figure",  "footer",  "form",   "h1",         "h2",     "h3",      "h4",     "h5",
    "h6",      "header",  "hgroup", "hr",         "html",   "legend",  "li",     "main",
    "menu",    "nav",     "ol",     "p",          "pre",    "section", "summary", "table",
};

bool is_block(std::string_view tag) { return one_of(kBlocks, tag) || tag == "ul"; }

// "h3" gives 3; any other tag, "h7" or "hx" included, gives 0.
int heading_level(std::string_view tag) {
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') return tag[1] - '0';
  return 0;
}

// The width left after indenting by `by`: width 40 by 2 gives 38, but width 11 by 2 gives
// kMinWidth (10), since 11 is not above 12. Markdown's width 0 also becomes 10.
std::size_t narrower(std::size_t width, std::size_t by) {
  return width > by + kMinWidth ? width - by : kMinWidth;
}

// Inline text with HTML's white-space collapsing: every run of ASCII white space is one space,
// dropped at the start and end of a line.
class Inline {
 public:
  // A white-space character only marks a space as pending. The space is written before the next
  // visible character, so a trailing run never reaches the buffer.
  void text(std::string_view s) {
    for (char c : s) {
      if (is_space(c)) {
        space_ = true;
        continue;
      }
      put_space();
      buf_.push_back(c);
    }
  }
  // Appended unchanged after any pending space; an empty string leaves the pending space in place.
  void raw(std::string_view s) {
    if (s.empty()) return;
    put_space();
    buf_ += s;
  }
  void space() { space_ = true; }
  // Trailing spaces are trimmed and the pending space dropped, so the new line starts with no
  // space.
  void line_break() {
    trim_line_end();
    buf_.push_back('\n');
    space_ = false;
  }
  // The collected text without white space at either end; whether there was some.
  struct Parts {
    bool lead;
    std::string core;
    bool trail;
  };
  // For text("  a b ") this gives lead true, core "a b", trail true. Newlines left by line breaks
  // at either end are cut from core. The state is reset, so the object can be reused.
  Parts take() {
    Parts p{lead_, {}, space_};
    trim_line_end();
    std::size_t start = buf_.find_first_not_of('\n');
    std::size_t end = buf_.find_last_not_of('\n');
    if (start != std::string::npos) p.core = buf_.substr(start, end - start + 1);
    buf_.clear();
    space_ = lead_ = false;
    return p;
  }
  bool empty() const { return buf_.empty(); }

 private:
  // A space before any text is recorded as lead instead of written, and one after a newline is
  // dropped.
  void put_space() {
    if (!space_) return;
    space_ = false;
    if (buf_.empty()) {
      lead_ = true;
    } else if (buf_.back() != '\n') {
      buf_.push_back(' ');
    }
  }
  void trim_line_end() {
    while (!buf_.empty() && buf_.back() == ' ') buf_.pop_back();
  }
  std::string buf_;
  bool space_ = false;
  bool lead_ = false;
};

// The text of every descendant in document order, with white space as written, for pre and code.
std::string raw_text(Node n) {
  std::string out;
  if (n.is_text()) return std::string(n.text());
  for (std::size_t i = 0; i < n.child_count(); ++i) out += raw_text(n.child(i));
  return out;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// For "a``b`" and '`' this gives 2.
std::size_t longest_run(std::string_view s, char c) {
  std::size_t best = 0;
  std::size_t run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// The fence is one backtick longer than the longest run inside, so "a``b" becomes "```a``b```".
// Padding follows CommonMark when the content starts or ends with a backtick.
std::string code_span(std::string_view core) {
  std::string fence = repeat('`', longest_run(core, '`') + 1);
  bool pad = !core.empty() && (core.front() == '`' || core.back() == '`');
  std::string out = fence;
  if (pad) out += ' ';
  out += core;
  if (pad) out += ' ';
  return out + fence;
}

// Puts `prefix` before the first line and `indent` before every other line; an empty line gets
// them without their trailing spaces.
std::string indent_lines(std::string_view body, std::string_view prefix, std::string_view indent) {
  // Strips trailing spaces: "> " becomes ">" and "  " becomes "". find_last_not_of returns npos
  // for all spaces, and npos + 1 wraps to 0.
  auto bare = [](std::string_view p) { return p.substr(0, p.find_last_not_of(' ') + 1); };
  std::string out;
  bool first = true;
  // Every line is handled, the last one too; an empty body yields bare(prefix) alone.
  while (true) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    std::string_view lead = first ? prefix : indent;
    out += line.empty() ? bare(lead) : lead;
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    body.remove_prefix(nl + 1);
  }
  return out;
}

// Greedy wrapping at `width` code points; a word longer than a line is cut into pieces.
std::string wrap(std::string_view para, std::size_t width) {
  std::string out;
  while (true) {
    std::size_t nl = para.find('\n');
    std::string_view line = para.substr(0, nl);
    std::string cur;
    std::size_t cur_len = 0;
    auto emit = [&] {
      out += cur;
      out.push_back('\n');
      cur.clear();
      cur_len = 0;
    };
    std::size_t pos = 0;
    // The `<=` takes the word after the last space. Setting pos past the end stops the loop, and
    // doubled spaces give empty words that are skipped.
    while (pos <= line.size()) {
      std::size_t sp = line.find(' ', pos);
      std::string_view word = line.substr(pos, sp == std::string_view::npos ? sp : sp - pos);
      pos = sp == std::string_view::npos ? line.size() + 1 : sp + 1;
      if (word.empty()) continue;
      std::size_t len = text::char_count(word);
      // A word joins the line only if a space and the word still fit: at width 10, "hello" plus "
      // world" is 11, so "hello" is emitted first.
      if (cur_len > 0 && cur_len + 1 + len <= width) {
        cur.push_back(' ');
        cur += word;
        cur_len += 1 + len;
        continue;
      }
      if (cur_len > 0) emit();
      // An overlong word is cut into width-sized lines and its remainder starts the next line. At
      // width 10, a 23-character word gives two full lines and a current line of 3.
      while (len > width) {
        std::string_view piece = text::truncate_to_chars(word, width);
        cur = std::string(piece);
        emit();
        word.remove_prefix(piece.size());
        len -= width;
      }
      cur = std::string(word);
      cur_len = len;
    }
    // An empty source line still emits an empty line, so blank lines are kept.
    if (cur_len > 0 || line.empty()) emit();
    if (nl == std::string_view::npos) break;
    para.remove_prefix(nl + 1);
  }
  // Drops the newline after the last line.
  if (!out.empty()) out.pop_back();
  return out;
}

// `list` marks a list block, which join_blocks may attach with a single newline.
struct Block {
  std::string text;
  bool list = false;
};

// tight_lists is set only for list item bodies, so a nested list follows its item's text on the
// next line instead of after a blank line.
std::string join_blocks(const std::vector<Block>& blocks, bool tight_lists) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += (tight_lists && blocks[i].list) ? "\n" : "\n\n";
    out += blocks[i].text;
  }
  return out;
}

class Renderer {
 public:
  explicit Renderer(Style style) : style_(style) {}

  // Text and inline children gather in `para`. A block child first flushes it, so the paragraph
  // comes before the block. Blocks with empty text are dropped, so empty divs add no blank lines,
  // and comments are skipped.
  std::vector<Block> container(Node n, std::size_t width) {
    std::vector<Block> out;
    Inline para;
    for (std::size_t i = 0; i < n.child_count(); ++i) {
      Node c = n.child(i);
      if (c.is_text()) {
        para.text(c.text());
        continue;
      }
      if (!c.is_element()) continue;
      std::string tag = c.tag();
      if (one_of(kDropped, tag)) continue;
      if (!is_block(tag)) {
        inline_element(c, tag, para, false);
        continue;
      }
      flush(para, width, out);
      Block b = block(c, tag, width);
      if (!b.text.empty()) out.push_back(std::move(b));
    }
    flush(para, width, out);
    return out;
  }

 private:
  void flush(Inline& para, std::size_t width, std::vector<Block>& out) {
    std::string core = para.take().core;
    if (core.empty()) return;
    out.push_back({shape_paragraph(std::move(core), width)});
  }

  // kMarkdown keeps the collected lines as they are; only kText wraps them.
  std::string shape_paragraph(std::string core, std::size_t width) {
    switch (style_) {
      case Style::kMarkdown:
        return core;
      case Style::kText:
        return wrap(core, width);
    }
    return core;
  }

  // The inline content of `n` on one line.
  std::string line_of(Node n) {
    Inline in;
    children_inline(n, in, true);
    return in.take().core;
  }

  // An h2 becomes "## Title" in Markdown; an empty heading gives an empty block, which container
  // drops.
  Block block(Node c, const std::string& tag, std::size_t width) {
    if (int level = heading_level(tag); level > 0) {
      std::string t = line_of(c);
      if (t.empty()) return {};
      switch (style_) {
        case Style::kMarkdown:
          return {repeat('#', static_cast<std::size_t>(level)) + " " + t};
        case Style::kText:
          return {wrap(t, width)};
      }
    }
    // menu and dir render as bullet lists; an li outside any list gets a "- " marker.
    if (tag == "ul" || tag == "ol" || tag == "menu" || tag == "dir") return list(c, tag, width);
    if (tag == "li") return {item(c, "- ", width)};
    if (tag == "pre") return pre(c);
    // The content is laid out two columns narrower for "> ", and blank lines inside get a bare
    // ">".
    if (tag == "blockquote") {
      std::string inner = join_blocks(container(c, narrower(width, 2)), false);
      if (inner.empty()) return {};
      return {indent_lines(inner, "> ", "> ")};
    }
    if (tag == "hr") {
      switch (style_) {
        case Style::kMarkdown:
          return {"---"};
        case Style::kText:
          return {repeat('-', width)};
      }
    }
    if (tag == "table") return table(c);
    if (tag == "dt") {
      std::string t = line_of(c);
      return {t.empty() ? t : shape_paragraph("*" + t + "*", width)};
    }
    if (tag == "dd") {
      std::string inner = join_blocks(container(c, narrower(width, 2)), false);
      return {inner.empty() ? inner : indent_lines(inner, "  ", "  ")};
    }
    // div, p, section and the other blocks render their children as blocks joined by blank lines.
    return {join_blocks(container(c, width), false)};
  }

  // The marker starts the first line and spaces of its width indent the rest: "12. " is followed
  // by four spaces.
  std::string item(Node li, std::string_view marker, std::size_t width) {
    std::string body = join_blocks(container(li, narrower(width, marker.size())), true);
    return indent_lines(body, marker, std::string(marker.size(), ' '));
  }

  // start="5" numbers items 5, 6 and so on; a value that is not wholly an integer, such as "5a" or
  // " 5", leaves 1.
  Block list(Node c, const std::string& tag, std::size_t width) {
    long number = 1;
    if (tag == "ol") {
      if (auto start = c.attribute("start")) {
        long v = 0;
        auto [p, ec] = std::from_chars(start->data(), start->data() + start->size(), v);
        if (ec == std::errc() && p == start->data() + start->size()) number = v;
      }
    }
    std::vector<std::string> items;
    for (std::size_t i = 0; i < c.child_count(); ++i) {
      Node k = c.child(i);
      // White space between items is skipped so that it takes no marker or number. Every other
      // child, li or not, gets a marker of its own.
      if (k.is_text() && k.text().find_first_not_of(" \t\n\r\f") == std::string_view::npos) {
        continue;
      }
      if (k.is_element() && one_of(kDropped, k.tag())) continue;
      std::string marker = tag == "ol" ? std::to_string(number++) + ". " : "- ";
      if (k.is_element() && k.tag_is("li")) {
        items.push_back(item(k, marker, width));
      } else if (k.is_element() && is_block(k.tag())) {
        Block b = block(k, k.tag(), narrower(width, marker.size()));
        items.push_back(indent_lines(b.text, marker, std::string(marker.size(), ' ')));
      } else {
        Inline in;
        if (k.is_text()) {
          in.text(k.text());
        } else {
          inline_element(k, k.tag(), in, false);
        }
        std::string t = shape_paragraph(in.take().core, narrower(width, marker.size()));
        items.push_back(indent_lines(t, marker, std::string(marker.size(), ' ')));
      }
    }
    // Items are joined by single newlines, and the block is flagged as a list.
    Block b{{}, true};
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) b.text.push_back('\n');
      b.text += items[i];
    }
    return b;
  }

  // Trailing newlines are cut. The Markdown fence has at least three backticks and is longer than
  // any run in the body.
  Block pre(Node c) {
    std::string body = raw_text(c);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    if (body.empty()) return {};
    switch (style_) {
      case Style::kMarkdown: {
        std::string fence = repeat('`', std::max<std::size_t>(3, longest_run(body, '`') + 1));
        return {fence + "\n" + body + "\n" + fence};
      }
      case Style::kText:
        return {body};
    }
    return {body};
  }

  // Only rows that are direct children of the table or of its thead, tbody and tfoot are taken, so
  // rows of a table nested in a cell are not.
  void rows_of(Node n, std::vector<Node>& rows) {
    for (std::size_t i = 0; i < n.child_count(); ++i) {
      Node k = n.child(i);
      if (k.tag_is("tr")) {
        rows.push_back(k);
      } else if (k.tag_is("thead") || k.tag_is("tbody") || k.tag_is("tfoot")) {
        rows_of(k, rows);
      }
    }
  }

  // Each cell is rendered on one line, and rows are padded with empty cells to the widest row. In
  // Markdown, '|' is escaped and the first row serves as the header. The last caption wins. A
  // table without cells gives its caption alone, possibly empty. Text-style tables are not
  // wrapped.
  Block table(Node c) {
    std::vector<Node> rows;
    rows_of(c, rows);
    std::vector<std::vector<std::string>> cells;
    std::size_t columns = 0;
    for (Node r : rows) {
      std::vector<std::string> line;
      for (std::size_t i = 0; i < r.child_count(); ++i) {
        Node cell = r.child(i);
        if (!cell.tag_is("td") && !cell.tag_is("th")) continue;
        std::string t = line_of(cell);
        if (style_ == Style::kMarkdown) {
          std::string escaped;
          for (char ch : t) {
            if (ch == '|') escaped.push_back('\\');
            escaped.push_back(ch);
          }
          t = std::move(escaped);
        }
        line.push_back(std::move(t));
      }
      columns = std::max(columns, line.size());
      cells.push_back(std::move(line));
    }
    std::string caption;
    for (std::size_t i = 0; i < c.child_count(); ++i) {
      if (c.child(i).tag_is("caption")) caption = line_of(c.child(i));
    }
    std::string out = caption;
    if (columns == 0) return {out};
    if (!out.empty()) out += "\n\n";
    for (std::size_t r = 0; r < cells.size(); ++r) {
      cells[r].resize(columns);
      if (r > 0) out.push_back('\n');
      switch (style_) {
        case Style::kMarkdown:
          out += "|";
          for (const std::string& t : cells[r]) out += " " + t + " |";
          if (r == 0) {
            out += "\n|";
            for (std::size_t k = 0; k < columns; ++k) out += " --- |";
          }
          break;
        case Style::kText:
          for (std::size_t k = 0; k < columns; ++k) {
            if (k > 0) out += " | ";
            out += cells[r][k];
          }
          while (!out.empty() && out.back() == ' ') out.pop_back();
          break;
      }
    }
    return {out};
  }

  // Only text and element children count; comments are skipped.
  void children_inline(Node n, Inline& in, bool one_line) {
    for (std::size_t i = 0; i < n.child_count(); ++i) {
      Node c = n.child(i);
      if (c.is_text()) {
        in.text(c.text());
      } else if (c.is_element()) {
        inline_element(c, c.tag(), in, one_line);
      }
    }
  }

  // Renders the content of `c` apart, then puts it between the markers with the white space
  // at its ends moved outside them.
  void wrapped(Node c, Inline& in, bool one_line, std::string_view open, std::string_view close) {
    Inline sub;
    children_inline(c, sub, one_line);
    Inline::Parts p = sub.take();
    if (p.lead) in.space();
    if (!p.core.empty()) in.raw(std::string(open) + p.core + std::string(close));
    if (p.trail) in.space();
  }

  void inline_element(Node c, const std::string& tag, Inline& in, bool one_line) {
    if (one_of(kDropped, tag)) return;
    if (tag == "br") {
      if (one_line) {
        in.space();
      } else {
        in.line_break();
      }
      return;
    }
    if (tag == "em" || tag == "i" || tag == "cite" || tag == "var" || tag == "dfn") {
      wrapped(c, in, one_line, "*", "*");
      return;
    }
    if (tag == "strong" || tag == "b") {
      wrapped(c, in, one_line, "**", "**");
      return;
    }
    // Markup inside is ignored; the raw text is collapsed and then fenced.
    if (tag == "code" || tag == "kbd" || tag == "samp" || tag == "tt") {
      Inline sub;
      sub.text(raw_text(c));
      Inline::Parts p = sub.take();
      if (p.lead) in.space();
      if (!p.core.empty()) in.raw(code_span(p.core));
      if (p.trail) in.space();
      return;
    }
    // The alt text is collapsed. Without src, Markdown writes the alt text alone. With alt and src
    // both empty, raw adds nothing.
    if (tag == "img") {
      std::string alt(c.attribute("alt").value_or(""));
      std::string src(c.attribute("src").value_or(""));
      Inline sub;
      sub.text(alt);
      alt = sub.take().core;
      switch (style_) {
        case Style::kMarkdown:
          in.raw(src.empty() ? alt : "![" + alt + "](" + src + ")");
          return;
        case Style::kText:
          in.raw(alt);
          return;
      }
    }
    // A link with a missing or empty href, and every link in text style, falls through to its
    // plain content.
    if (tag == "a") {
      std::optional<std::string_view> href = c.attribute("href");
      if (style_ == Style::kMarkdown && href && !href->empty()) {
        wrapped(c, in, one_line, "[", "](" + std::string(*href) + ")");
        return;
      }
    }
    if (is_block(tag)) {
      // A block inside inline content (a cell, a heading, a link) reads as words apart.
      in.space();
      children_inline(c, in, one_line);
      in.space();
      return;
    }
    children_inline(c, in, one_line);
  }

  Style style_;
};

// A final newline is added only to non-empty output.
std::string render(const Document& doc, Style style, std::size_t width) {
  Renderer r(style);
  std::string out = join_blocks(r.container(doc.root(), width), false);
  if (!out.empty()) out.push_back('\n');
  return out;
}

}  // namespace

// Markdown paragraphs are never wrapped, so width 0 only makes nested widths kMinWidth.
std::string to_markdown(const Document& doc) { return render(doc, Style::kMarkdown, 0); }

// Widths below kMinWidth are raised to it.
std::string to_text(const Document& doc, std::size_t width) {
  return render(doc, Style::kText, std::max(width, kMinWidth));
}

// Parse errors are passed on unchanged.
Result<std::string, ParseError> html_to_markdown(std::string_view html) {
  auto doc = parse(html);
  if (!doc) return unexpected(std::move(doc).error());
  return to_markdown(*doc);
}

Result<std::string, ParseError> html_to_text(std::string_view html, std::size_t width) {
  auto doc = parse(html);
  if (!doc) return unexpected(std::move(doc).error());
  return to_text(*doc, width);
}

}  // namespace ovrin::html

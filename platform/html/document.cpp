#include "platform/html/document.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <utility>
#include <vector>

namespace ovrin::html {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Void elements, elements the parser closes implicitly, and the implied document elements:
// none of them can make the tree deeper without one of the counted tags.
constexpr std::array<std::string_view, 34> kUncounted = {
    "area",  "base",   "br",       "col",   "embed", "hr",    "img",    "input", "link",
    "meta",  "param",  "source",   "track", "wbr",   "keygen", "p",     "li",    "dt",
    "dd",    "option", "optgroup", "tr",    "td",    "th",     "thead", "tbody", "tfoot",
    "colgroup", "rb",  "rt",       "rp",    "html",  "head",   "body"};

// Elements whose content is text up to their own end tag.
constexpr std::array<std::string_view, 4> kRawText = {"script", "style", "textarea", "title"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view s : set) {
    if (s == name) return true;
  }
  return false;
}

// The end of the tag whose name ends at `i`: the index just past its '>' (s.size() when it
// never ends) and how many attributes it has, by the tokenizer's attribute states (a quote
// opens a value only where a value may start).
struct TagEnd {
  std::size_t end = 0;
  std::size_t attributes = 0;
};

TagEnd scan_tag(std::string_view s, std::size_t i) {
  // A self-closing slash behaves as the state before a name.
  enum class At { before_name, name, after_name, before_value, quoted, unquoted, after_quoted };
  At at = At::before_name;
  char quote = 0;
  std::size_t count = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool space = is_tag_space(c);
    if (c == '>' && at != At::quoted) return {i + 1, count};
    switch (at) {
      case At::before_name:
        if (!space && c != '/') {
          ++count;
          at = At::name;
        }
        break;
      case At::name:
        if (space) at = At::after_name;
        else if (c == '/') at = At::before_name;
        else if (c == '=') at = At::before_value;
        break;
      case At::after_name:
        if (c == '/') {
          at = At::before_name;
        } else if (c == '=') {
          at = At::before_value;
        } else if (!space) {
          ++count;
          at = At::name;
        }
        break;
      case At::before_value:
        if (c == '"' || c == '\'') {
          quote = c;
          at = At::quoted;
        } else if (!space) {
          at = At::unquoted;
        }
        break;
      case At::quoted:
        if (c == quote) at = At::after_quoted;
        break;
      case At::unquoted:
        if (space) at = At::before_name;
        break;
      case At::after_quoted:
        if (space || c == '/') {
          at = At::before_name;
        } else {
          ++count;
          at = At::name;
        }
        break;
    }
  }
  return {s.size(), count};
}

// Position of the end tag "</name" (any case) at or after `from`, or npos.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
    std::size_t j = i + 2;
    std::size_t k = 0;
    while (k < name.size() && j + k < s.size() && ascii_lower(s[j + k]) == name[k]) ++k;
    if (k != name.size()) continue;
    std::size_t after = j + k;
    if (after == s.size() || is_tag_space(s[after]) || s[after] == '>' || s[after] == '/') return i;
  }
  return std::string_view::npos;
}

std::string lower_name(const GumboNode* n) {
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  GumboStringPiece piece = n->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data == nullptr ? "" : std::string(piece.data, piece.length));
  for (char& c : name) c = ascii_lower(c);
  return name;
}

bool element_like(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

const GumboVector* children_of(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (element_like(n)) return &n->v.element.children;
  return nullptr;
}

// Deepest element nesting of the tree, walked without recursion.
std::size_t tree_depth(const GumboNode* root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    if (d > deepest) deepest = d;
    const GumboVector* kids = children_of(n);
    if (kids == nullptr) continue;
    for (unsigned i = 0; i < kids->length; ++i) {
      const auto* c = static_cast<const GumboNode*>(kids->data[i]);
      if (element_like(c)) stack.emplace_back(c, d + 1);
    }
  }
  return deepest;
}

}  // namespace

// Every block the parser allocates, within a limit. The parser cannot fail an allocation, so
// past the limit the parse is abandoned: the allocator jumps back to parse_within, and since
// gumbo keeps nothing outside its output, freeing every block leaves nothing behind.
class ParseMemory {
 public:
  explicit ParseMemory(std::size_t limit) : limit_(limit) {}
  ParseMemory(const ParseMemory&) = delete;
  ParseMemory& operator=(const ParseMemory&) = delete;
  ~ParseMemory() {
    while (head_ != nullptr) std::free(unlink(head_));
  }

  std::size_t limit() const { return limit_; }

  static void* allocate(void* self, std::size_t size) {
    auto* m = static_cast<ParseMemory*>(self);
    Block* b = size <= m->limit_ - m->used_ ? static_cast<Block*>(std::malloc(sizeof(Block) + size))
                                            : nullptr;
    if (b == nullptr) std::longjmp(*m->abandon_, 1);
    *b = Block{nullptr, m->head_, size};
    if (m->head_ != nullptr) m->head_->prev = b;
    m->head_ = b;
    m->used_ += size;
    return b + 1;
  }

  static void deallocate(void* self, void* p) {
    if (p != nullptr) std::free(static_cast<ParseMemory*>(self)->unlink(static_cast<Block*>(p) - 1));
  }

  // Set by parse_within for the length of one parse.
  std::jmp_buf* abandon_ = nullptr;

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;
  };

  Block* unlink(Block* b) {
    (b->prev != nullptr ? b->prev->next : head_) = b->next;
    if (b->next != nullptr) b->next->prev = b->prev;
    used_ -= b->size;
    return b;
  }

  std::size_t limit_;
  std::size_t used_ = 0;
  Block* head_ = nullptr;
};

namespace {

// The parse, or null once it would pass the memory's limit. Nothing here needs unwinding when
// the allocator jumps back.
GumboOutput* parse_within(ParseMemory& memory, std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.allocator = &ParseMemory::allocate;
  options.deallocator = &ParseMemory::deallocate;
  options.userdata = &memory;
  std::jmp_buf abandon;
  memory.abandon_ = &abandon;
  if (setjmp(abandon) != 0) return nullptr;
  return gumbo_parse_with_options(&options, html.data(), html.size());
}

// The formatting elements, which the parser keeps in a list of its own: a new one's attributes
// are compared with those of each earlier one of its name still in the list.
constexpr std::array<std::string_view, 14> kFormatting = {
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
    "u"};

// The scan behind nesting_depth and parse's guard. Stops at the first count past its limit.
SourceShape scan_source(std::string_view s, const SourceShape& limits) {
  SourceShape shape;
  std::size_t depth = 0;
  // Per formatting element name: the attribute counts of the open ones, and their sum.
  std::array<std::vector<std::size_t>, kFormatting.size()> open;
  std::array<std::size_t, kFormatting.size()> open_attributes{};
  std::size_t i = 0;
  std::string name;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
    char next = s[lt + 1];
    if (s.compare(lt, 4, "<!--") == 0) {
      std::size_t end = s.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (next == '!' || next == '?') {
      std::size_t end = s.find('>', lt + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    bool closing = next == '/';
    std::size_t j = lt + (closing ? 2 : 1);
    if (j >= s.size() || !is_ascii_alpha(s[j])) {
      i = lt + 1;
      continue;
    }
    name.clear();
    while (j < s.size() && !is_tag_space(s[j]) && s[j] != '/' && s[j] != '>') {
      name.push_back(ascii_lower(s[j]));
      ++j;
    }
    const TagEnd tag = scan_tag(s, j);
    i = tag.end;
    shape.attributes = std::max(shape.attributes, tag.attributes);
    if (shape.attributes > limits.attributes) return shape;
    const auto* f = std::find(kFormatting.begin(), kFormatting.end(), name);
    if (f != kFormatting.end()) {
      const auto k = static_cast<std::size_t>(f - kFormatting.begin());
      if (!closing) {
        shape.formatting_work += tag.attributes * open_attributes[k];
        if (shape.formatting_work > limits.formatting_work) return shape;
        open[k].push_back(tag.attributes);
        open_attributes[k] += tag.attributes;
      } else if (!open[k].empty()) {
        open_attributes[k] -= open[k].back();
        open[k].pop_back();
      }
    }
    if (contains(kUncounted, name)) continue;
    if (closing) {
      if (depth > 0) --depth;
      continue;
    }
    if (contains(kRawText, name)) {
      std::size_t end = find_end_tag(s, i, name);
      if (end == std::string_view::npos) break;
      i = scan_tag(s, end + 2 + name.size()).end;
      continue;
    }
    ++depth;
    shape.depth = std::max(shape.depth, depth);
    if (shape.depth > limits.depth) return shape;
  }
  return shape;
}

}  // namespace

std::size_t nesting_depth(std::string_view s, std::size_t limit) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  return std::min(scan_source(s, SourceShape{limit, kNone, kNone}).depth, limit + 1);
}

SourceShape source_shape(std::string_view html) {
  return scan_source(html, SourceShape{kMaxNesting, kMaxAttributes, kMaxFormattingWork});
}

Result<Document, ParseError> parse(std::string_view html) {
  const SourceShape shape = source_shape(html);
  if (shape.depth > kMaxNesting) {
    return unexpected(ParseError{"HTML nested deeper than " + std::to_string(kMaxNesting) +
                                 " elements"});
  }
  if (shape.attributes > kMaxAttributes) {
    return unexpected(ParseError{"HTML tag with more than " + std::to_string(kMaxAttributes) +
                                 " attributes"});
  }
  if (shape.formatting_work > kMaxFormattingWork) {
    return unexpected(ParseError{"HTML formatting elements with too many attributes"});
  }
  auto memory = std::make_unique<ParseMemory>(kParseMemoryBase + kParseMemoryPerByte * html.size());
  GumboOutput* out = parse_within(*memory, html);
  if (out == nullptr) {
    return unexpected(ParseError{"HTML parse needs more than " + std::to_string(memory->limit()) +
                                 " bytes of memory"});
  }
  Document doc(std::move(memory), out);
  if (tree_depth(out->document) > 4 * kMaxNesting) {
    return unexpected(ParseError{"HTML tree deeper than " + std::to_string(4 * kMaxNesting) +
                                 " elements"});
  }
  return doc;
}

Document::Document(std::unique_ptr<ParseMemory> memory, GumboInternalOutput* out)
    : memory_(std::move(memory)), out_(out) {}

Document::Document(Document&& o) noexcept
    : memory_(std::move(o.memory_)), out_(std::exchange(o.out_, nullptr)) {}

Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    memory_ = std::move(o.memory_);
    out_ = std::exchange(o.out_, nullptr);
  }
  return *this;
}

// The tree goes with its memory, all at once.
Document::~Document() = default;

Node Document::root() const { return Node(out_ == nullptr ? nullptr : out_->document); }

bool Node::is_element() const { return n_ != nullptr && element_like(n_); }

bool Node::is_text() const {
  return n_ != nullptr && (n_->type == GUMBO_NODE_TEXT || n_->type == GUMBO_NODE_WHITESPACE ||
                           n_->type == GUMBO_NODE_CDATA);
}

std::string Node::tag() const { return is_element() ? lower_name(n_) : std::string(); }

bool Node::tag_is(std::string_view name) const {
  if (!is_element()) return false;
  if (n_->v.element.tag != GUMBO_TAG_UNKNOWN) {
    return name == gumbo_normalized_tagname(n_->v.element.tag);
  }
  return lower_name(n_) == name;
}

std::string_view Node::text() const {
  if (!is_text()) return {};
  return n_->v.text.text == nullptr ? std::string_view() : std::string_view(n_->v.text.text);
}

std::optional<std::string_view> Node::attribute(std::string_view name) const {
  if (!is_element()) return std::nullopt;
  const GumboVector& attrs = n_->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (a->name != nullptr && name == a->name) {
      return a->value == nullptr ? std::string_view() : std::string_view(a->value);
    }
  }
  return std::nullopt;
}

bool Node::has_class(std::string_view cls) const {
  std::optional<std::string_view> v = attribute("class");
  if (!v || cls.empty()) return false;
  std::string_view rest = *v;
  while (!rest.empty()) {
    std::size_t start = 0;
    while (start < rest.size() && is_tag_space(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_tag_space(rest[end])) ++end;
    if (rest.substr(start, end - start) == cls) return true;
    rest.remove_prefix(end);
  }
  return false;
}

Node Node::parent() const { return Node(n_ == nullptr ? nullptr : n_->parent); }

std::size_t Node::child_count() const {
  const GumboVector* kids = n_ == nullptr ? nullptr : children_of(n_);
  return kids == nullptr ? 0 : kids->length;
}

Node Node::child(std::size_t i) const {
  return Node(static_cast<const GumboNode*>(children_of(n_)->data[i]));
}

}  // namespace ovrin::html

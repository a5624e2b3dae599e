#include "platform/html/document.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstdlib>
#include <optional>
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

// Elements whose content is text up to their own end tag (script's end is found by its own
// rules, and plaintext's content runs to the end).
constexpr std::array<std::string_view, 9> kRawText = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view s : set) {
    if (s == name) return true;
  }
  return false;
}

// The tokenizer's states inside a tag, from its name on, as far as they split attributes: a
// quote opens a value only where a value may start, and a self-closing slash behaves as the
// state before a name.
enum class At : unsigned char {
  tag_name, before_name, name, after_name, before_value, double_quoted, single_quoted, unquoted,
  after_quoted, end_slash, count
};
constexpr std::size_t kTagStates = static_cast<std::size_t>(At::count);

// One character's step: the next state and whether an attribute starts there. A '>' outside a
// quoted value ends the tag and is left to the caller.
struct Step {
  At next;
  bool attribute;
};

Step step(At at, char c) {
  const bool space = is_tag_space(c);
  switch (at) {
    case At::tag_name:
      return {space || c == '/' ? At::before_name : At::tag_name, false};
    case At::before_name:
      if (space || c == '/') return {At::before_name, false};
      return {At::name, true};
    case At::name:
      if (space) return {At::after_name, false};
      if (c == '/') return {At::before_name, false};
      if (c == '=') return {At::before_value, false};
      return {At::name, false};
    case At::after_name:
      if (c == '/') return {At::before_name, false};
      if (c == '=') return {At::before_value, false};
      if (space) return {At::after_name, false};
      return {At::name, true};
    case At::before_value:
      if (c == '"') return {At::double_quoted, false};
      if (c == '\'') return {At::single_quoted, false};
      return {space ? At::before_value : At::unquoted, false};
    case At::double_quoted:
      return {c == '"' ? At::after_quoted : At::double_quoted, false};
    case At::single_quoted:
      return {c == '\'' ? At::after_quoted : At::single_quoted, false};
    case At::unquoted:
      return {space ? At::before_name : At::unquoted, false};
    case At::after_quoted:
      if (space || c == '/') return {At::before_name, false};
      return {At::name, true};
    case At::end_slash:  // the '/' of "</" before a name
      return {At::tag_name, false};
    case At::count:
      break;
  }
  return {at, false};
}

bool ends_tag(At at, char c) {
  return c == '>' && at != At::double_quoted && at != At::single_quoted;
}

// The end of the tag whose name ends at `i`: the index just past its '>' (s.size() when it
// never ends) and how many attributes it has.
struct TagEnd {
  std::size_t end = 0;
  std::size_t attributes = 0;
};

TagEnd scan_tag(std::string_view s, std::size_t i) {
  At at = At::before_name;
  std::size_t count = 0;
  for (; i < s.size(); ++i) {
    if (ends_tag(at, s[i])) return {i + 1, count};
    const Step st = step(at, s[i]);
    at = st.next;
    count += st.attribute ? 1 : 0;
  }
  return {s.size(), count};
}

bool name_ends(std::string_view s, std::size_t at) {
  return at == s.size() || is_tag_space(s[at]) || s[at] == '>' || s[at] == '/';
}

// Whether `text` (lower case) stands at `at`, in any case, followed by the end of a tag name.
bool tag_name_at(std::string_view s, std::size_t at, std::string_view text) {
  if (s.size() - std::min(at, s.size()) < text.size()) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (ascii_lower(s[at + k]) != text[k]) return false;
  }
  return name_ends(s, at + text.size());
}

// Position of the end tag "</name" (any case) at or after `from`, or npos.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
    if (tag_name_at(s, i + 2, name)) return i;
  }
  return std::string_view::npos;
}

// Position of the "</script" that ends a script's text, or npos. Inside "<!--" a "<script"
// escapes the next "</script" until "-->" is reached.
std::size_t find_script_end(std::string_view s, std::size_t from) {
  enum class In { data, escaped, double_escaped } in = In::data;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '-' && in != In::data && s.compare(i, 3, "-->") == 0) {
      in = In::data;
      i += 2;
    } else if (s[i] != '<') {
      continue;
    } else if (in == In::data && s.compare(i, 4, "<!--") == 0) {
      in = In::escaped;
      ++i;  // the dashes may end it at once: "<!-->"
    } else if (s.compare(i, 2, "</") == 0 && tag_name_at(s, i + 2, "script")) {
      if (in != In::double_escaped) return i;
      in = In::escaped;
    } else if (in == In::escaped && tag_name_at(s, i + 1, "script")) {
      in = In::double_escaped;
    }
  }
  return std::string_view::npos;
}

// Index just past the comment opened by "<!--" at `lt`, or npos: "-->", "--!>", or at once
// "<!-->" and "<!--->".
std::size_t comment_end(std::string_view s, std::size_t lt) {
  if (s.compare(lt + 4, 1, ">") == 0) return lt + 5;
  if (s.compare(lt + 4, 2, "->") == 0) return lt + 6;
  const std::size_t dashes = s.find("-->", lt + 4);
  const std::size_t bang = s.find("--!>", lt + 4);
  if (bang < dashes) return bang + 4;
  return dashes == std::string_view::npos ? dashes : dashes + 3;
}

// The most attributes any tag could carry, and all that html and body start tags could merge
// into their one element, whatever the tokenizer's context: every '<' that opens a name starts a
// reading of its own, in text, a comment, raw text, foreign content or another tag's value
// alike. Readings in the same state at the same place go on alike, so each state keeps only its
// largest count and the pass stays linear. Each tag of the real tokenizing ends at a '>' of its
// own, and no reading ending there has fewer attributes. Stops once a count passes `limit`.
struct AttributeBounds {
  std::size_t most = 0;
  std::size_t merged = 0;
};

AttributeBounds attribute_bounds(std::string_view s, std::size_t limit) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  enum Group : std::size_t { kAny, kHtml, kBody, kGroups };
  using States = std::array<std::size_t, kTagStates>;
  std::array<States, kGroups> at;
  for (States& g : at) g.fill(kNone);
  std::array<unsigned, kGroups> used{};  // per group: the states that hold a reading
  std::array<std::size_t, kGroups> ended{};  // per group: the largest reading ending at this '>'
  std::size_t html = 0;
  std::size_t body = 0;
  bool live = false;
  AttributeBounds out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!live) {
      i = s.find('<', i);
      if (i == std::string_view::npos) break;
    }
    const char c = s[i];
    if (live) {
      live = false;
      ended.fill(kNone);
      for (std::size_t g = 0; g < kGroups; ++g) {
        if (used[g] == 0) continue;
        States next;
        next.fill(kNone);
        unsigned next_used = 0;
        for (unsigned m = used[g]; m != 0; m &= m - 1) {
          const auto k = static_cast<std::size_t>(std::countr_zero(m));
          const std::size_t count = at[g][k];
          const At state = static_cast<At>(k);
          if (ends_tag(state, c)) {
            ended[g] = ended[g] == kNone ? count : std::max(ended[g], count);
            continue;
          }
          const Step st = step(state, c);
          std::size_t& slot = next[static_cast<std::size_t>(st.next)];
          const std::size_t now = count + (st.attribute ? 1 : 0);
          slot = slot == kNone ? now : std::max(slot, now);
          next_used |= 1u << static_cast<unsigned>(st.next);
          if (g == kAny) out.most = std::max(out.most, now);
        }
        at[g] = next;
        used[g] = next_used;
        live = live || next_used != 0;
      }
      if (ended[kHtml] != kNone) html += ended[kHtml];
      if (ended[kBody] != kNone) body += ended[kBody];
      out.merged = std::max(html, body);
      if (out.most > limit || out.merged > limit) return out;
    }
    if (c != '<' || i + 1 >= s.size()) continue;
    const bool closing = s[i + 1] == '/';
    const std::size_t name_at = i + (closing ? 2 : 1);
    if (name_at >= s.size() || !is_ascii_alpha(s[name_at])) continue;
    const std::size_t first = closing ? static_cast<std::size_t>(At::end_slash)
                                      : static_cast<std::size_t>(At::tag_name);
    auto open = [&](Group g) {
      if (at[g][first] == kNone) at[g][first] = 0;
      used[g] |= 1u << first;
    };
    open(kAny);
    if (!closing && tag_name_at(s, i + 1, "html")) open(kHtml);
    if (!closing && tag_name_at(s, i + 1, "body")) open(kBody);
    live = true;
  }
  return out;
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

// The scan behind nesting_depth and parse's guard of nesting and formatting elements. Stops at
// the first count past its limit. Text it skips (comments, declarations, raw text) is still
// read for formatting start tags: should a skip disagree with the tokenizer, they are open all
// the same, and no end tag in that text closes one.
SourceShape scan_source(std::string_view s, const SourceShape& limits) {
  SourceShape shape;
  std::size_t depth = 0;
  // Per formatting element name: the attribute counts of the open ones, and their sum.
  std::array<std::vector<std::size_t>, kFormatting.size()> open;
  std::array<std::size_t, kFormatting.size()> open_attributes{};
  std::string name;
  // The lower-case name from `j`; leaves `j` just past it.
  auto read_name = [&](std::string_view v, std::size_t& j) {
    name.clear();
    while (j < v.size() && !is_tag_space(v[j]) && v[j] != '/' && v[j] != '>') {
      name.push_back(ascii_lower(v[j]));
      ++j;
    }
  };
  auto formatting_index = [&]() -> std::optional<std::size_t> {
    const auto* f = std::find(kFormatting.begin(), kFormatting.end(), name);
    if (f == kFormatting.end()) return std::nullopt;
    return static_cast<std::size_t>(f - kFormatting.begin());
  };
  // False once the work passes its limit.
  auto open_formatting = [&](std::size_t k, std::size_t attributes) {
    shape.formatting_work += attributes * open_attributes[k];
    open[k].push_back(attributes);
    open_attributes[k] += attributes;
    return shape.formatting_work <= limits.formatting_work;
  };
  // Formatting start tags in the skipped text [from, to); with `nest`, every start tag there
  // also counts as nested below `depth` and none ends.
  auto read_skipped = [&](std::size_t from, std::size_t to, bool nest) {
    const std::string_view v = s.substr(0, std::min(to, s.size()));
    std::size_t inner = depth;
    for (std::size_t lt = v.find('<', from); lt != std::string_view::npos;
         lt = v.find('<', lt + 1)) {
      std::size_t j = lt + 1;
      if (j >= v.size() || !is_ascii_alpha(v[j])) continue;
      read_name(v, j);
      const std::optional<std::size_t> k = formatting_index();
      if (k && !open_formatting(*k, scan_tag(v, j).attributes)) return false;
      if (nest && !contains(kUncounted, name)) {
        shape.depth = std::max(shape.depth, ++inner);
        if (shape.depth > limits.depth) return false;
      }
    }
    return true;
  };
  // Open svg and math elements: in their content the raw-text names are ordinary elements,
  // unless an integration point or a tag that breaks out made them raw text again, so their
  // content is read both ways.
  std::size_t foreign = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
    char next = s[lt + 1];
    if (s.compare(lt, 4, "<!--") == 0) {
      std::size_t end = comment_end(s, lt);
      if (!read_skipped(lt + 4, end, false)) return shape;
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (next == '!' || next == '?') {
      std::size_t end = s.find('>', lt + 2);
      if (!read_skipped(lt + 2, end, false)) return shape;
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
    read_name(s, j);
    const TagEnd tag = scan_tag(s, j);
    i = tag.end;
    if (const std::optional<std::size_t> k = formatting_index()) {
      if (!closing) {
        if (!open_formatting(*k, tag.attributes)) return shape;
      } else if (!open[*k].empty()) {
        open_attributes[*k] -= open[*k].back();
        open[*k].pop_back();
      }
    }
    if (contains(kUncounted, name)) continue;
    const bool svg_or_math = name == "svg" || name == "math";
    if (closing) {
      if (depth > 0) --depth;
      if (svg_or_math && foreign > 0) --foreign;
      continue;
    }
    if (svg_or_math && s[tag.end - 2] != '/') ++foreign;
    if (contains(kRawText, name)) {
      std::size_t end = name == "script"      ? find_script_end(s, i)
                        : name == "plaintext" ? std::string_view::npos
                                              : find_end_tag(s, i, name);
      if (foreign > 0) {
        shape.depth = std::max(shape.depth, depth + 1);
        if (shape.depth > limits.depth) return shape;
        ++depth;
      }
      const bool read = read_skipped(i, end, foreign > 0);
      if (foreign > 0) --depth;
      if (!read) return shape;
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
  return std::min(scan_source(s, SourceShape{limit, kNone, kNone, kNone}).depth, limit + 1);
}

SourceShape source_shape(std::string_view html) {
  const AttributeBounds bounds = attribute_bounds(html, kMaxAttributes);
  if (bounds.most > kMaxAttributes || bounds.merged > kMaxAttributes) {
    return SourceShape{0, bounds.most, bounds.merged, 0};
  }
  SourceShape shape = scan_source(
      html, SourceShape{kMaxNesting, kMaxAttributes, kMaxAttributes, kMaxFormattingWork});
  shape.attributes = bounds.most;
  shape.merged_attributes = bounds.merged;
  return shape;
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
  if (shape.merged_attributes > kMaxAttributes) {
    return unexpected(ParseError{"HTML html or body tags with more than " +
                                 std::to_string(kMaxAttributes) + " attributes in all"});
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

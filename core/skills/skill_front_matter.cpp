#include "core/skills/skill_front_matter.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <bitset>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::code::skill_front_matter {
namespace {

enum Key : std::size_t { kName, kDescription, kAllowedTools, kDisable, kKind, kTags, kVersion };
constexpr std::array<std::string_view, 7> kKeys = {
    "name", "description", "allowed-tools", "disable-model-invocation", "kind", "tags", "version"};

std::size_t key_index(std::string_view key) {
  std::size_t k = 0;
  while (k < kKeys.size() && kKeys[k] != key) ++k;
  return k;
}

std::optional<SkillKind> kind_named(std::string_view s) {
  if (s == "instruction") return SkillKind::Instruction;
  if (s == "persona") return SkillKind::Persona;
  if (s == "tool") return SkillKind::Tool;
  return std::nullopt;
}

std::optional<bool> boolean_named(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Thrown inside the YAML reader for a value of the wrong shape; never leaves this file.
struct Invalid {};

// yaml-cpp turns plain null scalars into null nodes and drops what was written; text fields
// want the characters back ("~" stays "~"), so they are looked up at the node's position in the
// source. An empty value is marked at the next token instead, which is then either not a null
// word or the next key (followed by ":").
class YamlFields {
 public:
  explicit YamlFields(std::string_view source) : src_(source) {}

  std::string null_text(const YAML::Node& node) const {
    const int pos = node.Mark().pos;
    if (pos < 0 || static_cast<std::size_t>(pos) >= src_.size()) return {};
    std::string_view rest = src_.substr(static_cast<std::size_t>(pos));
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (!rest.starts_with(word)) continue;
      std::string_view after = rest.substr(word.size());
      std::size_t next = after.find_first_not_of(" \t");
      if (next != std::string_view::npos && after[next] == ':') return {};
      if (!after.empty() && after.find_first_of(" \t\r\n,]}#") != 0) return {};
      return std::string(word);
    }
    return {};
  }

  // Any scalar as written; no value gives the empty text.
  std::string text(const YAML::Node& node) const {
    if (node.IsNull()) return null_text(node);
    if (node.IsScalar()) return node.Scalar();
    throw Invalid{};
  }

  // A null in any form leaves the field absent.
  static std::optional<std::string> optional_text(const YAML::Node& node) {
    if (node.IsNull()) return std::nullopt;
    if (node.IsScalar()) return node.Scalar();
    throw Invalid{};
  }

  // Only an unquoted YAML boolean.
  static bool boolean(const YAML::Node& node) {
    if (!node.IsScalar()) throw Invalid{};
    const std::string& tag = node.Tag();
    if (tag != "?" && tag != "tag:yaml.org,2002:bool") throw Invalid{};
    if (std::optional<bool> b = boolean_named(node.Scalar())) return *b;
    throw Invalid{};
  }

  static SkillKind kind(const YAML::Node& node) {
    if (!node.IsScalar()) throw Invalid{};
    if (std::optional<SkillKind> k = kind_named(node.Scalar())) return *k;
    throw Invalid{};
  }

  std::vector<std::string> list(const YAML::Node& node) const {
    if (node.IsNull()) return {};
    if (!node.IsSequence()) throw Invalid{};
    std::vector<std::string> out;
    out.reserve(node.size());
    for (const YAML::Node& item : node) out.push_back(text(item));
    return out;
  }

 private:
  std::string_view src_;
};

Read read_yaml_document(std::string_view front) {
  std::vector<YAML::Node> docs = YAML::LoadAll(std::string(front));
  if (docs.size() != 1 || !docs.front().IsMap()) return std::nullopt;
  const YamlFields fm(front);
  Skill skill;
  std::bitset<kKeys.size()> seen;
  for (const auto& pair : docs.front()) {
    if (!pair.first.IsScalar()) continue;
    const std::size_t k = key_index(pair.first.Scalar());
    if (k == kKeys.size()) continue;  // unknown keys are carried by nobody
    if (seen.test(k)) return std::nullopt;
    seen.set(k);
    const YAML::Node& v = pair.second;
    switch (static_cast<Key>(k)) {
      case kName: skill.name = fm.text(v); break;
      case kDescription: skill.description = fm.text(v); break;
      case kAllowedTools: skill.allowed_tools = YamlFields::optional_text(v); break;
      case kDisable: skill.disable_model_invocation = YamlFields::boolean(v); break;
      case kKind: skill.kind = YamlFields::kind(v); break;
      case kTags: skill.tags = fm.list(v); break;
      case kVersion: skill.version = YamlFields::optional_text(v); break;
    }
  }
  return skill;
}

// A scalar of the simple subset: the text as written (quotes removed), whether it was quoted,
// and whether YAML reads it as null (no value, or a plain null word, which text fields keep).
struct Scalar {
  std::string_view text;
  bool quoted = false;
  bool null = false;
};

// One top-level key with a scalar or a block list.
struct Entry {
  std::string_view key;
  Scalar scalar;
  bool list = false;
  std::vector<Scalar> items;
};

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A value after "key: " or "- ", leading spaces already gone: a plain scalar that needs no
// YAML rule beyond its first character, ": " and " #", or a quoted one without quotes or
// escapes inside; printable ASCII only.
std::optional<Scalar> simple_scalar(std::string_view v) {
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.empty()) return Scalar{{}, false, true};
  for (char c : v) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  const char first = v.front();
  if (first == '"' || first == '\'') {
    if (v.size() < 2 || v.back() != first) return std::nullopt;
    std::string_view inner = v.substr(1, v.size() - 2);
    if (inner.find(first) != std::string_view::npos || inner.find('\\') != std::string_view::npos)
      return std::nullopt;
    return Scalar{inner, true, false};
  }
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos)
    return std::nullopt;
  if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos ||
      v.back() == ':')
    return std::nullopt;
  return Scalar{v, false, is_null_word(v)};
}

// What follows "key:" or "-": the end of the line, or spaces and a scalar.
std::optional<Scalar> after_indicator(std::string_view rest) {
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  const std::size_t start = rest.find_first_not_of(' ');
  return simple_scalar(start == std::string_view::npos ? std::string_view{} : rest.substr(start));
}

bool key_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The lines of the subset: "key: scalar" at the left edge, and "  - scalar" items (one
// indentation per list) after a key with no value; empty lines anywhere.
std::optional<std::vector<Entry>> simple_entries(std::string_view front) {
  if (front.empty() || front.find('\r') != std::string_view::npos) return std::nullopt;
  std::vector<Entry> entries;
  std::size_t indent = 0;
  while (!front.empty()) {
    const std::size_t eol = front.find('\n');
    const std::string_view line = front.substr(0, eol);
    front.remove_prefix(eol == std::string_view::npos ? front.size() : eol + 1);
    if (line.empty()) continue;
    if (line.front() == ' ') {
      if (entries.empty()) return std::nullopt;
      Entry& owner = entries.back();
      const std::size_t dash = line.find_first_not_of(' ');
      if (dash == std::string_view::npos || line[dash] != '-') return std::nullopt;
      if (owner.list ? dash != indent : !(owner.scalar.null && owner.scalar.text.empty()))
        return std::nullopt;
      std::optional<Scalar> item = after_indicator(line.substr(dash + 1));
      if (!item) return std::nullopt;
      owner.list = true;
      owner.items.push_back(*item);
      indent = dash;
      continue;
    }
    const char c0 = line.front();
    if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) return std::nullopt;
    std::size_t colon = 1;
    while (colon < line.size() && key_byte(line[colon])) ++colon;
    if (colon == line.size() || line[colon] != ':') return std::nullopt;
    std::optional<Scalar> value = after_indicator(line.substr(colon + 1));
    if (!value) return std::nullopt;
    entries.push_back(Entry{line.substr(0, colon), *value, false, {}});
  }
  return entries;
}

}  // namespace

std::optional<Read> read_simple(std::string_view front) {
  std::optional<std::vector<Entry>> entries = simple_entries(front);
  if (!entries) return std::nullopt;
  // The YAML reader's rules, on the same values.
  Skill skill;
  std::bitset<kKeys.size()> seen;
  const Read invalid;
  for (const Entry& e : *entries) {
    const std::size_t k = key_index(e.key);
    if (k == kKeys.size()) continue;
    if (seen.test(k)) return invalid;
    seen.set(k);
    const Scalar& s = e.scalar;
    if (e.list && k != kTags) return invalid;
    switch (static_cast<Key>(k)) {
      case kName: skill.name = std::string(s.text); break;
      case kDescription: skill.description = std::string(s.text); break;
      case kAllowedTools:
        if (!s.null) skill.allowed_tools = std::string(s.text);
        break;
      case kDisable: {
        std::optional<bool> b = s.quoted || s.null ? std::nullopt : boolean_named(s.text);
        if (!b) return invalid;
        skill.disable_model_invocation = *b;
        break;
      }
      case kKind: {
        std::optional<SkillKind> kind = s.null ? std::nullopt : kind_named(s.text);
        if (!kind) return invalid;
        skill.kind = *kind;
        break;
      }
      case kTags:
        if (!e.list && !s.null) return invalid;
        for (const Scalar& item : e.items) skill.tags.emplace_back(item.text);
        break;
      case kVersion:
        if (!s.null) skill.version = std::string(s.text);
        break;
    }
  }
  return Read(std::move(skill));
}

Read read_yaml(std::string_view front) {
  try {
    return read_yaml_document(front);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  } catch (const Invalid&) {
    return std::nullopt;
  }
}

}  // namespace ovrin::code::skill_front_matter

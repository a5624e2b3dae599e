#include "core/skills/skill.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <bitset>
#include <utility>

#include "platform/text/front_matter.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

// Thrown inside the front matter reader for a value of the wrong shape; never leaves this file.
struct Invalid {};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The front matter reader. yaml-cpp turns plain null scalars into null nodes and drops what
// was written; text fields want the characters back ("~" stays "~"), so they are looked up at
// the node's position in the source. An empty value is marked at the next token instead, which
// is then either not a null word or the next key (followed by ":").
class FrontMatter {
 public:
  explicit FrontMatter(std::string_view source) : src_(source) {}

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
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    throw Invalid{};
  }

  static SkillKind kind(const YAML::Node& node) {
    if (!node.IsScalar()) throw Invalid{};
    const std::string& s = node.Scalar();
    if (s == "instruction") return SkillKind::Instruction;
    if (s == "persona") return SkillKind::Persona;
    if (s == "tool") return SkillKind::Tool;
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

enum Key : std::size_t { kName, kDescription, kAllowedTools, kDisable, kKind, kTags, kVersion };
constexpr std::array<std::string_view, 7> kKeys = {
    "name", "description", "allowed-tools", "disable-model-invocation", "kind", "tags", "version"};

std::optional<Skill> read_front_matter(std::string_view front) {
  std::vector<YAML::Node> docs = YAML::LoadAll(std::string(front));
  if (docs.size() != 1 || !docs.front().IsMap()) return std::nullopt;
  const FrontMatter fm(front);
  Skill skill;
  std::bitset<kKeys.size()> seen;
  for (const auto& pair : docs.front()) {
    if (!pair.first.IsScalar()) continue;
    const std::string& key = pair.first.Scalar();
    std::size_t k = 0;
    while (k < kKeys.size() && kKeys[k] != key) ++k;
    if (k == kKeys.size()) continue;  // unknown keys are carried by nobody
    if (seen.test(k)) return std::nullopt;
    seen.set(k);
    const YAML::Node& v = pair.second;
    switch (static_cast<Key>(k)) {
      case kName: skill.name = fm.text(v); break;
      case kDescription: skill.description = fm.text(v); break;
      case kAllowedTools: skill.allowed_tools = FrontMatter::optional_text(v); break;
      case kDisable: skill.disable_model_invocation = FrontMatter::boolean(v); break;
      case kKind: skill.kind = FrontMatter::kind(v); break;
      case kTags: skill.tags = fm.list(v); break;
      case kVersion: skill.version = FrontMatter::optional_text(v); break;
    }
  }
  return skill;
}

}  // namespace

std::string_view skill_kind_name(SkillKind kind) {
  switch (kind) {
    case SkillKind::Instruction: return "instruction";
    case SkillKind::Persona: return "persona";
    case SkillKind::Tool: return "tool";
  }
  return "instruction";
}

std::optional<AllowedToolEntry> parse_allowed_tool_entry(std::string_view piece) {
  piece = text::trim(piece);
  const std::size_t open = piece.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = piece.rfind(')');
  if (close == std::string_view::npos || close <= open) return std::nullopt;
  return AllowedToolEntry{std::string(text::trim(piece.substr(0, open))),
                          std::string(text::trim(piece.substr(open + 1, close - open - 1)))};
}

std::optional<Skill> Skill::parse(std::string_view text) {
  const std::optional<text::FrontMatterSplit> split = text::split_front_matter(text);
  if (!split) return std::nullopt;
  std::optional<Skill> skill;
  try {
    skill = read_front_matter(split->front);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  } catch (const Invalid&) {
    return std::nullopt;
  }
  if (skill) skill->content = std::string(split->body);
  return skill;
}

Result<Skill, GeneralError> Skill::from_file(const std::filesystem::path& path) {
  auto bytes = fs::read_whole_file(path);
  if (!bytes) return unexpected(GeneralError::from_io(std::move(bytes).error()));
  return from_bytes(path, *bytes);
}

Result<Skill, GeneralError> Skill::from_bytes(const std::filesystem::path& path,
                                              std::string_view bytes) {
  if (!text::is_valid_utf8(bytes))
    return unexpected(GeneralError("stream did not contain valid UTF-8"));
  std::optional<Skill> skill = parse(bytes);
  if (!skill) return unexpected(GeneralError("Failed to parse skill file"));
  if (skill->name.empty()) skill->name = text::decode_utf8_lossy(path.stem().native());
  return std::move(*skill);
}

std::set<AllowedToolEntry> Skill::allowed_tool_set() const {
  std::set<AllowedToolEntry> out;
  if (!allowed_tools) return out;
  std::string_view rest = *allowed_tools;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (auto entry = parse_allowed_tool_entry(rest.substr(0, comma))) out.insert(std::move(*entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool Skill::allows_tool(std::string_view tool_name) const {
  const std::set<AllowedToolEntry> entries = allowed_tool_set();
  if (entries.empty()) return true;
  for (const AllowedToolEntry& e : entries) {
    if (e.pattern == "*" && ascii_iequal(e.tool, tool_name)) return true;
  }
  return false;
}

}  // namespace ovrin::code

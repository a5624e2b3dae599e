/*
 * Builds the agent registry: a process-wide table of built-in definitions plus definitions read
 * from Markdown files with YAML front matter or from YAML files in given directories. with_dirs
 * loads each directory in turn and registers every definition, a later one of the same name
 * replacing an earlier. get looks in the registered agents under a shared lock before falling back
 * to the built-ins, so a file definition shadows a built-in of the same name. The YAML reader
 * walks the tree by hand and throws FormatError with field and position, and parse_definition
 * turns every throw into an error string. A file that cannot be read or parsed is logged and
 * skipped without stopping the load.
 */
#include "core/orchestrator/agent_registry.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/records/error.hpp"
#include "platform/text/front_matter.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

// --- built-in definitions

// Every line ends with CR LF, the last one included.
std::string crlf_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

std::vector<PermissionRule> rules(std::initializer_list<std::string_view> texts) {
  std::vector<PermissionRule> out;
  for (std::string_view t : texts) out.push_back(PermissionRule::parse(std::string(t)));
  return out;
}

// Built-ins are always native; their model stays unset and can_spawn_subagents stays false.
AgentDefinition builtin(std::string name, std::string description, AgentMode mode, bool hidden,
                        uint64_t max_steps, std::vector<PermissionRule> allow,
                        std::vector<PermissionRule> deny, std::optional<std::string> prompt) {
  AgentDefinition d(std::move(name), std::move(description));
  d.mode = mode;
  d.native = true;
  d.hidden = hidden;
  d.max_steps = max_steps;
  d.permissions.allow = std::move(allow);
  d.permissions.deny = std::move(deny);
  d.prompt = std::move(prompt);
  return d;
}

// --- reading one definition from a YAML tree

// A definition that does not fit the format; the text is the whole failure.
struct FormatError {
  std::string text;
};

// YAML marks count from zero, so one is added to line and column; a node without a mark adds no
// position.
std::string where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

// A quoted scalar is always text; a plain one may be a null, a boolean or a number.
bool is_plain(const YAML::Node& n) { return n.Tag() == "?"; }

// Undefined nodes (absent keys) count as null, as do plain scalars spelled empty, "~", "null",
// "Null" or "NULL"; a quoted "null" stays text.
bool is_null(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return true;
  if (!n.IsScalar() || !is_plain(n)) return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Used in error messages: a scalar shows its own text in backticks, for example `abc`.
std::string kind_of(const YAML::Node& n) {
  if (is_null(n)) return "null";
  if (n.IsSequence()) return "sequence";
  if (n.IsMap()) return "map";
  return "`" + n.Scalar() + "`";
}

[[noreturn]] void invalid_type(const YAML::Node& n, std::string_view field,
                               std::string_view expected) {
  throw FormatError{fmt::format("{}: invalid type: {}, expected {}{}", field, kind_of(n), expected,
                                where(n))};
}

std::string read_text(const YAML::Node& n, std::string_view field) {
  // Sequences, maps and plain nulls are refused; a quoted "" passes as empty text.
  if (!n.IsScalar() || is_null(n)) invalid_type(n, field, "a string");
  return n.Scalar();
}

bool read_bool(const YAML::Node& n, std::string_view field) {
  // Only plain scalars count, in three spellings each; a quoted "true" is refused as a boolean.
  if (n.IsScalar() && is_plain(n)) {
    const std::string& s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  invalid_type(n, field, "a boolean");
}

// Accepts decimal with an optional leading '+', or a 0x (hex) or 0o (octal) prefix: "0x1F" gives
// 31 and "+8" gives 8. A minus sign, a fraction or a value beyond uint64_t fails, because
// from_chars must consume the rest and report no error.
uint64_t read_count(const YAML::Node& n, std::string_view field) {
  if (n.IsScalar() && is_plain(n)) {
    std::string_view s = n.Scalar();
    if (s.starts_with('+')) s.remove_prefix(1);
    int base = 10;
    if (s.starts_with("0x")) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.starts_with("0o")) {
      base = 8;
      s.remove_prefix(2);
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // The emptiness check refuses a bare "+", "0x" or "0o", which leave no digits.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return value;
  }
  invalid_type(n, field, "an unsigned integer");
}

// The text must match a choice exactly, case included; otherwise the error lists all of them, as
// in "mode: unknown variant `Agent`, expected `primary` or `subagent`".
template <class E>
E read_choice(const YAML::Node& n, std::string_view field,
              std::initializer_list<std::pair<std::string_view, E>> choices) {
  const std::string text = read_text(n, field);
  std::string expected;
  for (const auto& [name, value] : choices) {
    if (text == name) return value;
    // " or " goes before every name but the first.
    expected += expected.empty() ? "" : " or ";
    expected += fmt::format("`{}`", name);
  }
  throw FormatError{
      fmt::format("{}: unknown variant `{}`, expected {}{}", field, text, expected, where(n))};
}

// The entries of a mapping by key; a key given twice is refused.
std::map<std::string, YAML::Node, std::less<>> entries(const YAML::Node& n,
                                                       std::string_view what) {
  // Keys come back ordered by name, and std::less<> lets lookups take a string_view without
  // building a string.
  if (!n.IsMap()) invalid_type(n, what, "a map");
  std::map<std::string, YAML::Node, std::less<>> out;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!it->first.IsScalar()) continue;  // such a key names no field
    const std::string& key = it->first.Scalar();
    // emplace reports false when the key is already present; the error points at the second
    // occurrence.
    if (!out.emplace(key, it->second).second)
      throw FormatError{fmt::format("duplicate field `{}`{}", key, where(it->first))};
  }
  return out;
}

using Entries = std::map<std::string, YAML::Node, std::less<>>;

const YAML::Node* find(const Entries& e, std::string_view key) {
  auto it = e.find(key);
  return it == e.end() ? nullptr : &it->second;
}

// A missing key has no node, so this error carries no position.
const YAML::Node& required(const Entries& e, std::string_view key) {
  const YAML::Node* n = find(e, key);
  if (!n) throw FormatError{fmt::format("missing field `{}`", key)};
  return *n;
}

// An optional key: absent and null alike give nothing.
const YAML::Node* optional_value(const Entries& e, std::string_view key) {
  const YAML::Node* n = find(e, key);
  return n && !is_null(*n) ? n : nullptr;
}

// Each item is either a rule text or a map whose required `rule` key holds the text; other keys in
// such a map are ignored.
std::vector<PermissionRule> read_rules(const YAML::Node& n, std::string_view field) {
  if (!n.IsSequence()) invalid_type(n, field, "a sequence");
  std::vector<PermissionRule> out;
  for (const YAML::Node& item : n) {
    if (item.IsMap()) {
      const Entries e = entries(item, field);
      out.push_back(PermissionRule::parse(read_text(required(e, "rule"), "rule")));
    } else {
      out.push_back(PermissionRule::parse(read_text(item, field)));
    }
  }
  return out;
}

// Only keys present override the policy's defaults and unknown keys are ignored; these use find,
// not optional_value, so an explicit null reaches a reader and is refused.
PermissionPolicy read_policy(const YAML::Node& n) {
  const Entries e = entries(n, "permissions");
  PermissionPolicy p;
  if (const YAML::Node* v = find(e, "deny")) p.deny = read_rules(*v, "deny");
  if (const YAML::Node* v = find(e, "allow")) p.allow = read_rules(*v, "allow");
  if (const YAML::Node* v = find(e, "ask")) p.ask = read_rules(*v, "ask");
  if (const YAML::Node* v = find(e, "default_decision")) {
    p.default_decision = read_choice<PermissionDecision>(
        *v, "default_decision",
        {{"allow", PermissionDecision::Allow},
         {"deny", PermissionDecision::Deny},
         {"ask", PermissionDecision::Ask}});
  }
  if (const YAML::Node* v = find(e, "enabled")) p.enabled = read_bool(*v, "enabled");
  return p;
}

AgentModelConfig read_model(const YAML::Node& n) {
  const Entries e = entries(n, "model");
  AgentModelConfig m;
  // Inside the model map `model` is required, while `provider` may be absent or null.
  m.model = read_text(required(e, "model"), "model");
  if (const YAML::Node* v = optional_value(e, "provider")) m.provider = read_text(*v, "provider");
  return m;
}

// The definition's keys; a file definition without `mode` is a primary agent.
AgentDefinition read_definition(const YAML::Node& root) {
  // An empty document loads as null and gets a message of its own instead of the map error.
  if (is_null(root)) throw FormatError{"invalid type: null, expected a map of agent fields"};
  const Entries e = entries(root, "agent definition");
  std::string name = read_text(required(e, "name"), "name");
  std::string description = read_text(required(e, "description"), "description");
  AgentDefinition d(std::move(name), std::move(description));
  // Primary overrides the struct's Subagent default, which built-ins set explicitly.
  d.mode = AgentMode::Primary;
  if (const YAML::Node* v = find(e, "mode")) {
    d.mode = read_choice<AgentMode>(
        *v, "mode", {{"primary", AgentMode::Primary}, {"subagent", AgentMode::Subagent}});
  }
  // native, hidden, permissions and can_spawn_subagents refuse an explicit null; model, prompt and
  // max_steps treat null as unset. Top-level keys not named here are ignored.
  if (const YAML::Node* v = find(e, "native")) d.native = read_bool(*v, "native");
  if (const YAML::Node* v = find(e, "hidden")) d.hidden = read_bool(*v, "hidden");
  if (const YAML::Node* v = find(e, "permissions")) d.permissions = read_policy(*v);
  if (const YAML::Node* v = optional_value(e, "model")) d.model = read_model(*v);
  if (const YAML::Node* v = optional_value(e, "prompt")) d.prompt = read_text(*v, "prompt");
  if (const YAML::Node* v = optional_value(e, "max_steps"))
    d.max_steps = read_count(*v, "max_steps");
  if (const YAML::Node* v = find(e, "can_spawn_subagents"))
    d.can_spawn_subagents = read_bool(*v, "can_spawn_subagents");
  return d;
}

// The reader's own failure text; nothing the YAML library throws gets past here.
Result<AgentDefinition, std::string> parse_definition(std::string_view text) {
  // YAML::Load throws a YAML::Exception for malformed syntax; the last branch catches anything
  // else derived from std::exception.
  try {
    return read_definition(YAML::Load(std::string(text)));
  } catch (const FormatError& e) {
    return unexpected(e.text);
  } catch (const YAML::Exception& e) {
    return unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

// --- one file


// The definition of one directory entry, or nothing when the entry is not an agent file.
std::optional<AgentDefinition> load_file(const fs::path& path) {
  std::error_code ec;
  // The error_code form makes a missing or inaccessible path answer false instead of throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;  // follows links
  if (!path.has_extension()) return std::nullopt;
  // The extension without its dot; "name." has the empty one.
  const std::string ext = path.extension().string().substr(1);
  // A name whose extension is not valid UTF-8 is skipped before any read.
  if (!text::is_valid_utf8(ext)) return std::nullopt;

  // Read before the extension decides, so an unreadable file of any kind is reported.
  auto content = ovrin::fs::read_utf8_file(path);
  if (!content) {
    OVRIN_LOG(log::Level::Warn, kSubagentLogTarget)
        .field("error", content.error())
        .message("Failed to read agent file: {}", display_path(path));
    return std::nullopt;
  }

  // Every path that reads parsed first assigns it from one of the two parsers.
  Result<AgentDefinition, std::string> parsed = unexpected(std::string());
  // The extension match is case-sensitive, so "agent.MD" is read but then skipped.
  if (ext == "md") {
    parsed = AgentRegistry::parse_markdown(*content);
  } else if (ext == "yaml" || ext == "yml") {
    parsed = AgentRegistry::parse_yaml(*content);
  } else {
    return std::nullopt;
  }
  if (!parsed) {
    OVRIN_WARN(kSubagentLogTarget, "Failed to parse agent file {}: {}", display_path(path),
               parsed.error());
    return std::nullopt;
  }
  OVRIN_DEBUG(kSubagentLogTarget, "Loaded agent '{}' from {}", parsed->name, display_path(path));
  return std::move(*parsed);
}

}  // namespace

// Builds five fresh definitions on each call, in order: explore, general, plan, title and summary.
std::vector<AgentDefinition> builtin_agent_definitions() {
  using enum AgentMode;
  std::vector<AgentDefinition> out;
  out.push_back(builtin(
      "explore",
      "Fast codebase exploration agent. Use for searching files, reading code, and "
      "understanding codebase structure. Read-only operations only.",
      Subagent, false, 20,
      rules({"read", "grep", "glob", "ls", "Bash(ls:*)", "Bash(cat:*)", "Bash(head:*)",
             "Bash(tail:*)", "Bash(wc:*)"}),
      rules({"write", "edit", "task", "Bash(rm:*)", "Bash(mv:*)", "Bash(cp:*)"}),
      crlf_lines({"You are an exploration agent focused on understanding codebases.", "",
                  "Your task is to explore and understand the codebase structure, find relevant "
                  "files,",
                  "and gather information. You have read-only access to the filesystem.", "",
                  "Guidelines:", "- Use glob to find files by pattern",
                  "- Use grep to search for code patterns", "- Use read to examine file contents",
                  "- Use ls to list directory contents",
                  "- Be thorough but efficient in your exploration",
                  "- Report your findings clearly and concisely", "",
                  "You cannot modify any files. Focus on gathering information and "
                  "understanding."})));
  // explore denies whatever no rule decides, instead of the policy's default decision; plan and
  // summary do the same below.
  out.back().permissions.default_decision = PermissionDecision::Deny;
  out.push_back(builtin(
      "general",
      "General-purpose agent for multi-step task execution. Can read, write, and execute "
      "commands. Cannot spawn subagents.",
      Subagent, false, 50, rules({"read", "write", "edit", "grep", "glob", "ls", "bash"}),
      rules({"task"}), std::nullopt));
  // plan runs as a primary agent, unlike explore and general.
  out.push_back(builtin(
      "plan",
      "Planning agent for designing implementation approaches. Read-only access to explore "
      "codebase and create plans.",
      Primary, false, 30, rules({"read", "grep", "glob", "ls"}),
      rules({"write", "edit", "bash", "task"}),
      crlf_lines({"You are a planning agent focused on designing implementation approaches.", "",
                  "Your task is to analyze requirements, explore the codebase, and create a "
                  "detailed",
                  "implementation plan. You have read-only access to the filesystem.", "",
                  "Guidelines:", "- Understand the existing codebase structure first",
                  "- Identify files that need to be modified",
                  "- Consider edge cases and potential issues",
                  "- Create a step-by-step implementation plan",
                  "- Be specific about what changes are needed", "",
                  "You cannot modify any files. Focus on creating a clear, actionable plan."})));
  out.back().permissions.default_decision = PermissionDecision::Deny;
  // title is hidden, has no rules at all, and is limited to one step.
  out.push_back(builtin(
      "title", "Generate a concise title for the session based on conversation content.", Primary,
      true, 1, {}, {},
      crlf_lines({"Generate a concise title (5-10 words) for this conversation.",
                  "The title should capture the main topic or task being discussed.",
                  "Return only the title, no explanation."})));
  out.push_back(builtin(
      "summary", "Summarize the session conversation for context compaction.", Primary, true, 5,
      rules({"read"}), rules({"write", "edit", "bash", "grep", "glob", "ls", "task"}),
      crlf_lines({"Summarize the key points of this conversation.", "Focus on:",
                  "- Main topics discussed", "- Decisions made", "- Important information shared",
                  "- Outstanding questions or tasks", "",
                  "Keep the summary concise but comprehensive."})));
  out.back().permissions.default_decision = PermissionDecision::Deny;
  return out;
}

namespace {

// Built once on first use (function-local statics initialise once even across threads) and shared
// by every registry as a const table; a repeated name would keep its last definition.
const std::shared_ptr<const AgentDefinitionMap>& shared_builtin_agents() {
  static const std::shared_ptr<const AgentDefinitionMap> table = [] {
    auto map = std::make_shared<AgentDefinitionMap>();
    for (AgentDefinition& d : builtin_agent_definitions()) {
      std::string name = d.name;
      map->insert_or_assign(std::move(name), std::move(d));
    }
    return std::shared_ptr<const AgentDefinitionMap>(std::move(map));
  }();
  return table;
}

}  // namespace

// Every registry points at the same built-in table instead of copying it.
AgentRegistry::AgentRegistry() : builtins_(shared_builtin_agents()) {}

std::shared_ptr<AgentRegistry> AgentRegistry::with_dirs(const std::vector<fs::path>& dirs) {
  auto registry = std::make_shared<AgentRegistry>();
  for (const fs::path& dir : dirs) {
    // A later directory replaces same-named definitions from an earlier one; within one directory
    // the listing order decides.
    for (AgentDefinition& d : load_from_dir(dir)) registry->register_agent(std::move(d));
  }
  return registry;
}

void AgentRegistry::register_agent(AgentDefinition definition) {
  OVRIN_DEBUG(kSubagentLogTarget, "Registering agent: {}", definition.name);
  std::string name = definition.name;
  // The exclusive lock keeps concurrent get calls from seeing the map mid-change.
  std::unique_lock lock(mu_);
  agents_.insert_or_assign(std::move(name), std::move(definition));
}

// Answers a copy; the lock is released before the built-ins are consulted, since that table is
// const and shared.
std::optional<AgentDefinition> AgentRegistry::get(std::string_view name) const {
  {
    std::shared_lock lock(mu_);
    if (auto it = agents_.find(name); it != agents_.end()) return it->second;
  }
  auto it = builtins_->find(name);
  if (it == builtins_->end()) return std::nullopt;
  return it->second;
}

// The front matter must hold a definition with a non-empty name (a quoted "" gets past read_text).
// The body becomes the prompt only when the front matter sets none and the body is non-empty, so
// an explicit prompt wins.
Result<AgentDefinition, std::string> AgentRegistry::parse_markdown(std::string_view text) {
  const std::optional<text::FrontMatterSplit> split = text::split_front_matter(text);
  if (!split) return unexpected(std::string("Invalid markdown format: missing YAML frontmatter"));
  auto parsed = parse_definition(split->front);
  if (!parsed) return unexpected("Failed to parse agent frontmatter: " + parsed.error());
  if (parsed->name.empty()) return unexpected(std::string("Agent name is required"));
  if (!parsed->prompt && !split->body.empty()) parsed->prompt = std::string(split->body);
  return parsed;
}

// The whole text is the definition; there is no body to become a prompt.
Result<AgentDefinition, std::string> AgentRegistry::parse_yaml(std::string_view text) {
  auto parsed = parse_definition(text);
  if (!parsed) return unexpected("Failed to parse agent YAML: " + parsed.error());
  if (parsed->name.empty()) return unexpected(std::string("Agent name is required"));
  return parsed;
}

std::vector<AgentDefinition> AgentRegistry::load_from_dir(const fs::path& dir) {
  std::vector<AgentDefinition> out;
  std::error_code ec;
  // With the error_code constructor a missing or unreadable directory is logged and yields an
  // empty list.
  fs::directory_iterator it(dir, ec);
  if (ec) {
    OVRIN_LOG(log::Level::Warn, kSubagentLogTarget)
        .field("error", ec.message())
        .message("Failed to read agent directory: {}", display_path(dir));
    return out;
  }
  // Listing order as the file system yields it; an entry that cannot be read ends nothing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure to advance the listing stops it, keeping the definitions loaded so far.
    if (ec) break;
    if (auto d = load_file(it->path())) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace ovrin::code

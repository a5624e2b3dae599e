/*
 * Finds the user's global git ignore file. global_excludes_path reads ~/.gitconfig and, if that
 * yields no value, the XDG configuration file. config_excludes_file scans a text line by line,
 * tracks whether the current section is exactly core, and keeps the last excludesfile value, which
 * config_value unquotes and unescapes. A leading "~/" is expanded with home; without a value,
 * git's default ignore location is returned.
 */
#include "platform/fs/git_env.hpp"

#include <fcntl.h>

#include <cstdlib>

#include "platform/fs/dir_reader.hpp"

namespace ovrin::fs {
namespace {

// Case folding covers ASCII letters only; other bytes compare exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A trailing '\r' is trimmed so that files with CRLF line ends parse the same way.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A configuration value: quotes group, '#' or ';' outside quotes start a comment, and the
// backslash escapes of the format are resolved.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  std::size_t kept = 0;  // length up to the last character that is not unquoted blank
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      // A quote marks a kept position, so blanks inside quotes survive while unquoted blanks
      // before a comment are cut. For example, "\"/with space/x\" # note" gives "/with space/x".
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    // Only n and t map to control characters; any other escaped byte stands for itself, including
    // a quote, '#' or ';'. A lone trailing backslash is kept as it is.
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      kept = out.size();
      continue;
    }
    out += c;
    if (quoted || (c != ' ' && c != '\t')) kept = out.size();
  }
  out.resize(kept);
  return out;
}

std::optional<std::string> excludes_in_file(const std::string& path) {
  std::string text;
  // Any read failure, including a missing file, counts as no setting.
  if (detail::read_file_at(AT_FDCWD, path.c_str(), text) != 0) return std::nullopt;
  return config_excludes_file(text);
}

std::string expand_home(std::string value, const std::string& home) {
  // Only the "~/" form is expanded, and only when home is known; substr(1) keeps the slash.
  if (value.rfind("~/", 0) == 0 && !home.empty()) return home + value.substr(1);
  return value;
}

}  // namespace

GitUserEnv GitUserEnv::from_process() {
  GitUserEnv env;
  if (const char* h = std::getenv("HOME")) env.home = h;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) env.xdg_config_home = x;
  return env;
}

std::optional<std::string> config_excludes_file(std::string_view text) {
  std::optional<std::string> found;
  bool in_core = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // The final line needs no newline.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      // For [core "sub"] the name keeps its quoted part and so is not core; an unclosed '[' gives
      // an empty name.
      std::string_view name = trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      // "[core]" only; a subsection ("[core \"x\"]") is another section.
      in_core = iequals(name, "core");
      // Text after the ']' is handled as a key line, as in "[core] excludesfile = /inline".
      line = close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    std::size_t eq = line.find('=');
    std::string_view key = trim(line.substr(0, eq));
    // A key line without '=' is skipped.
    if (!iequals(key, "excludesfile") || eq == std::string_view::npos) continue;
    // Later matches overwrite earlier ones, so the last one wins.
    found = config_value(trim(line.substr(eq + 1)));
  }
  return found;
}

std::string global_excludes_path(const GitUserEnv& env) {
  const bool has_xdg = !env.xdg_config_home.empty();
  const bool has_home = !env.home.empty();
  std::optional<std::string> configured;
  // ~/.gitconfig is read first, and the XDG file is consulted only when it gave no value.
  if (has_home) configured = excludes_in_file(env.home + "/.gitconfig");
  if (!configured) {
    if (has_xdg) {
      configured = excludes_in_file(env.xdg_config_home + "/git/config");
    } else if (has_home) {
      configured = excludes_in_file(env.home + "/.config/git/config");
    }
  }
  // An empty value still stops the XDG file from being read, but it falls through to the default
  // locations.
  if (configured && !configured->empty()) return expand_home(*configured, env.home);
  if (has_xdg) return env.xdg_config_home + "/git/ignore";
  if (has_home) return env.home + "/.config/git/ignore";
  return {};
}

}  // namespace ovrin::fs

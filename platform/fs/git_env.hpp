// Where the user's global git ignore file lives: core.excludesFile from the user's git
// configuration, else git's default location. The home and XDG directories come in as values
// (GitUserEnv), so that callers and tests decide what the user's environment is. Pure
// functions apart from reading the two configuration files; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::fs {

struct GitUserEnv {
  std::string home;             // $HOME; empty when unknown
  std::string xdg_config_home;  // $XDG_CONFIG_HOME; empty when unset

  // The values of this process's environment.
  static GitUserEnv from_process();
};

// The last core.excludesFile value of a git configuration text, if any. Section and key
// names are case-insensitive; quotes and backslash escapes in the value are resolved.
std::optional<std::string> config_excludes_file(std::string_view config_text);

// core.excludesFile from ~/.gitconfig, or else from the XDG configuration
// ($XDG_CONFIG_HOME/git/config, or ~/.config/git/config when that is unset), with a leading
// "~/" expanded; without one, $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. Empty
// when no location can be named (no home and no XDG directory). The file may not exist.
std::string global_excludes_path(const GitUserEnv& env);

}  // namespace ovrin::fs

/*
 * Checks config_excludes_file against a table of texts covering case, quoting, comments, repeats
 * and section rules. It then checks global_excludes_path against a temporary home and XDG
 * directory, adding configuration files one at a time so that each step shows which source wins.
 */
#include "platform/fs/git_env.hpp"

#include <gtest/gtest.h>

#include "platform/fs/test_tree.hpp"

namespace ovrin::fs {
namespace {

TEST(GitConfigTest, ExcludesFileValueTable) {
  const struct {
    const char* config;
    std::optional<std::string> expected;
  } cases[] = {
      {"[core]\n\texcludesFile = ~/.ignore-all\n", "~/.ignore-all"},
      {"[Core]\nEXCLUDESFILE=/a/b\n", "/a/b"},
      {"[core]\n  excludesfile = \"/with space/x\" # note\n", "/with space/x"},
      {"[core]\nexcludesfile = /a ; note\n", "/a"},
      {"[core]\nexcludesfile = /first\n[core]\nexcludesfile = /second\n", "/second"},
      {"[core \"sub\"]\nexcludesfile = /no\n", std::nullopt},
      {"[user]\nexcludesfile = /no\n", std::nullopt},
      {"[core] excludesfile = /inline\n", "/inline"},
      {"[core]\n# excludesfile = /commented\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_excludes_file(c.config), c.expected) << c.config;
  }
}

TEST(GitConfigTest, GlobalExcludesLocation) {
  testing::TempTree t;
  const std::string home = t.str() + "/home";
  const std::string xdg = t.str() + "/xdg";
  t.dir("home");
  t.dir("xdg");
  // Defaults when nothing is configured.
  EXPECT_EQ(global_excludes_path({home, ""}), home + "/.config/git/ignore");
  EXPECT_EQ(global_excludes_path({home, xdg}), xdg + "/git/ignore");
  // With neither directory known, no location can be named.
  EXPECT_EQ(global_excludes_path({"", ""}), "");
  // The XDG configuration (or its default place under home) names a file.
  t.file("xdg/git/config", "[core]\nexcludesFile = ~/from-xdg\n");
  // The "~/" in the value expands with home.
  EXPECT_EQ(global_excludes_path({home, xdg}), home + "/from-xdg");
  t.file("home/.config/git/config", "[core]\nexcludesFile = /from-home-xdg\n");
  // With XDG empty, home's .config/git/config is read instead of the one under xdg.
  EXPECT_EQ(global_excludes_path({home, ""}), "/from-home-xdg");
  // ~/.gitconfig wins over both.
  t.file("home/.gitconfig", "[core]\nexcludesFile = ~/from-gitconfig\n");
  EXPECT_EQ(global_excludes_path({home, xdg}), home + "/from-gitconfig");
}

}  // namespace
}  // namespace ovrin::fs

/*
 * Builds a tree with files, directories, relative and absolute links, a self-loop and a chain of
 * links, then checks resolve_links against an expected path below the canonical root, or nullopt
 * when it cannot be told. Cases cover trailing "/" and "/.", ".." after a link or a missing
 * folder, a file used as a folder, the hop limit and a very long path.
 */
#include "platform/fs/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"

namespace ovrin::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(ResolveLinks, WalksAsTheKernelWithMissingFoldersToBeMade) {
  testing::TempTree tree;
  tree.file("ws/.env", "KEY=1");
  tree.file("ws/a.txt", "a");
  tree.dir("ws/sub/inner");
  tree.dir("outside");
  tree.link("ws/lnk", ".env");
  tree.link("ws/dlink", "sub/inner");
  tree.link("ws/via", "gone/../.env");
  tree.link("ws/abs", (tree / "outside").string());
  tree.link("ws/loop", "loop");
  tree.link("ws/chain0", ".env");
  // chain0 points at .env and each chainN at chainN-1, so chainN costs N + 1 hops. chain39 takes
  // exactly kMaxLinkHops and resolves, while chain40 needs one more and fails.
  for (int i = 1; i <= kMaxLinkHops; ++i)
    tree.link("ws/chain" + std::to_string(i), "chain" + std::to_string(i - 1));
  // Each "../sub/" returns to sub, and the final "../lnk" reaches ws/lnk. The text runs to 5613
  // bytes, which shows there is no length limit.
  std::string long_path = "ws/sub/";
  for (int i = 0; i < 800; ++i) long_path += "../sub/";
  long_path += "../lnk";
  // Canonical, because resolve_links also follows any link inside the root itself, so expectations
  // must be real paths too.
  const std::string root = stdfs::canonical(tree.root()).string();
  struct Case {
    std::string path;
    bool follow_final;
    std::optional<std::string> expected;  // below the tree; none when it cannot be told
  };
  const std::vector<Case> cases = {
      {"ws/a.txt", true, "ws/a.txt"},
      {"ws/./sub//inner/", true, "ws/sub/inner"},
      {"ws/lnk", true, "ws/.env"},
      {"ws/lnk", false, "ws/lnk"},
      {"ws/dlink/", false, "ws/sub/inner"},  // a trailing "/" follows the last link
      {"ws/dlink/.", false, "ws/sub/inner"},
      {"ws/dlink/../x", true, "ws/sub/x"},   // ".." leaves where the link led
      {"ws/nonexist/../lnk", true, "ws/.env"},
      {"ws/nonexist/deeper/../../lnk", false, "ws/lnk"},
      {"ws/nonexist/deeper", true, "ws/nonexist/deeper"},
      {"ws/a.txt/x/../../lnk", true, "ws/.env"},
      {"ws/via", true, "ws/.env"},
      {"ws/abs/f", true, "outside/f"},
      {"ws/chain" + std::to_string(kMaxLinkHops - 1), true, "ws/.env"},
      {"ws/chain" + std::to_string(kMaxLinkHops), true, std::nullopt},
      {"ws/loop", true, std::nullopt},
      {"ws/loop", false, "ws/loop"},
      {"ws/loop/../a.txt", false, std::nullopt},
      {long_path, true, "ws/.env"},
  };
  for (const Case& c : cases) {
    const std::optional<stdfs::path> got = resolve_links(root + "/" + c.path, c.follow_final);
    const std::optional<std::string> want =
        c.expected ? std::optional<std::string>(root + "/" + *c.expected) : std::nullopt;
    // The failure text cuts the path to 60 characters to keep long_path readable.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, want)
        << c.path.substr(0, 60) << " follow " << c.follow_final;
  }
  // ".." at "/" stays at "/".
  EXPECT_EQ(resolve_links("/../.."), stdfs::path("/"));
  EXPECT_EQ(resolve_links("ws/a.txt"), std::nullopt);  // relative
  // The explicit length keeps the embedded NUL in the string.
  EXPECT_EQ(resolve_links(root + std::string("/ws\0x", 5)), std::nullopt);
}

}  // namespace
}  // namespace ovrin::fs

/*
 * Checks open_beneath and detail::open_beneath_by_components against a temporary tree. In that
 * tree, ws is the root and outside holds a file that must stay unreachable, with links in ws that
 * point within it, out by absolute path and out by relative path. The suite runs twice through its
 * bool parameter, true calling open_beneath and false the component walk, and each case lists what
 * each way yields. make_dirs_beneath and is_within have their own tests.
 */
#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/test_tree.hpp"

namespace ovrin::fs {
namespace {

using OpenFn = Result<int, IoError> (*)(int, std::string_view, int, mode_t);

class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    t_.file("ws/a.txt", "inside");
    t_.file("ws/sub/b.txt", "deeper");
    t_.file("outside/secret.txt", "secret");
    // in_link and sub/up_link resolve inside ws; abs_out, rel_out and out_dir lead to outside.
    t_.link("ws/in_link", "a.txt");
    t_.link("ws/sub/up_link", "../a.txt");
    t_.link("ws/abs_out", (t_ / "outside/secret.txt").string());
    t_.link("ws/rel_out", "../outside/secret.txt");
    t_.link("ws/out_dir", (t_ / "outside").string());
    // The root is an O_PATH directory handle, and every open under test is relative to it.
    root_ = ::open((t_ / "ws").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override { ::close(root_); }

  // What the open gives: the file's bytes, or the errno as "errno N".
  std::string read(std::string_view rel) const {
    // The suite parameter picks the function, so each instantiation exercises one way.
    OpenFn open = GetParam() ? &open_beneath : &detail::open_beneath_by_components;
    auto fd = open(root_, rel, O_RDONLY, 0);
    if (!fd) return "errno " + std::to_string(fd.error().code);
    // At most 64 bytes are read, which is enough for the short fixture files.
    std::string out(64, '\0');
    ssize_t n = ::read(*fd, out.data(), out.size());
    ::close(*fd);
    // A failed read gives an empty string instead of a resize by a negative count.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

  testing::TempTree t_;
  int root_ = -1;
};

TEST_P(BeneathTest, OpensOnlyBelowTheRoot) {
  const bool openat2 = GetParam();
  const std::string exdev = "errno " + std::to_string(EXDEV);
  const std::string eloop = "errno " + std::to_string(ELOOP);
  const std::string einval = "errno " + std::to_string(EINVAL);
  struct Case {
    std::string rel;
    std::string with_openat2;
    std::string by_components;
  };
  // The component walk refuses every link through O_NOFOLLOW, giving ELOOP for a final link and
  // ENOTDIR for a link used as a directory. openat2 follows inside links and reports EXDEV for
  // outside ones. ".." past the root is EXDEV both ways, and an absolute path or an embedded NUL
  // is EINVAL.
  const Case cases[] = {
      {"a.txt", "inside", "inside"},
      {"./sub//b.txt", "deeper", "deeper"},
      // Links that stay inside are followed where the kernel can judge every step.
      {"in_link", "inside", eloop},
      {"sub/up_link", "inside", eloop},
      {"abs_out", exdev, eloop},
      {"rel_out", exdev, eloop},
      {"out_dir/secret.txt", exdev, "errno " + std::to_string(ENOTDIR)},
      {"../outside/secret.txt", exdev, exdev},
      {"sub/../../outside/secret.txt", exdev, exdev},
      {(t_ / "outside/secret.txt").string(), einval, einval},
      {std::string("a.txt\0x", 7), einval, einval},
  };
  for (const Case& c : cases) {
    // The rel is streamed on failure so the failing case is named in the output.
    EXPECT_EQ(read(c.rel), openat2 ? c.with_openat2 : c.by_components) << c.rel;
  }
}

TEST_P(BeneathTest, CreatesAndOpensTheRootItself) {
  OpenFn open = GetParam() ? &open_beneath : &detail::open_beneath_by_components;
  // "", "." and "./" all reduce to the root itself in both ways.
  for (std::string_view rel : {"", ".", "./"}) {
    auto dir = open(root_, rel, O_RDONLY | O_DIRECTORY, 0);
    ASSERT_TRUE(dir.has_value()) << rel;
    // The kernel reports the resolved path, so the comparison is against the canonical form of ws.
    EXPECT_EQ(real_dir_path(*dir), std::filesystem::canonical(t_ / "ws").string());
    ::close(*dir);
  }
  // O_EXCL fails if the file already exists, so success shows that this open created it.
  auto made = open(root_, "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made.has_value());
  ::close(*made);
  EXPECT_TRUE(std::filesystem::exists(t_ / "ws/sub/new.txt"));
  // A creating open through a link out of the root makes nothing there.
  EXPECT_FALSE(open(root_, "out_dir/new.txt", O_WRONLY | O_CREAT, 0600).has_value());
  // Failing is not enough on its own; nothing may have been created outside either.
  EXPECT_FALSE(std::filesystem::exists(t_ / "outside/new.txt"));
}

// Test names end in openat2 or by_components instead of the bool's value.
INSTANTIATE_TEST_SUITE_P(Ways, BeneathTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "by_components"; });

// The cases run in order against one tree, and the checks after the loop look at what they left
// behind.
TEST(MakeDirsBeneath, CreatesMissingDirectoriesOnlyBelowTheRoot) {
  testing::TempTree t;
  t.dir("ws/sub");
  t.file("ws/file.txt", "x");
  t.dir("outside");
  t.link("ws/out_dir", (t / "outside").string());
  const int root = ::open((t / "ws").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct Case {
    std::string rel;
    int err;  // 0: made
  };
  // file.txt is not a directory and out_dir is a link, so both give ENOTDIR; ".." at the root is
  // EXDEV; "" returns the root's handle.
  const Case cases[] = {
      {"sub/n1/n2", 0}, {"n3", 0}, {"", 0}, {"n5/../n6", 0},
      {"file.txt/x", ENOTDIR}, {"out_dir/x", ENOTDIR}, {"../outside/y", EXDEV},
      {std::string("n4\0z", 4), EINVAL},
  };
  for (const Case& c : cases) {
    auto made = make_dirs_beneath(root, c.rel);
    EXPECT_EQ(made ? 0 : made.error().code, c.err) << c.rel;
    if (made) ::close(*made);
  }
  EXPECT_TRUE(std::filesystem::is_directory(t / "ws/sub/n1/n2"));
  EXPECT_TRUE(std::filesystem::is_directory(t / "ws/n5"));
  EXPECT_TRUE(std::filesystem::is_directory(t / "ws/n6"));
  // outside stays empty, so neither the link nor ".." created anything there.
  EXPECT_TRUE(std::filesystem::is_empty(t / "outside"));
  // The NUL case is refused before anything is made, including the n4 that comes before the NUL.
  EXPECT_FALSE(std::filesystem::exists(t / "ws/n4"));
  ::close(root);
}

// A prefix that splits a component, like "/w" against "/ws", must not count.
TEST(IsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(is_within("/ws", "/ws"));
  EXPECT_TRUE(is_within("/ws/a", "/ws/"));
  EXPECT_FALSE(is_within("/ws-other/a", "/ws"));
  EXPECT_FALSE(is_within("/w", "/ws"));
  EXPECT_TRUE(is_within("/anything", "/"));
}

}  // namespace
}  // namespace ovrin::fs

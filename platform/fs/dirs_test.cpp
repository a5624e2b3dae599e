/*
 * Exercises ensure_dir in a fresh temporary directory for each test. It covers nested parents
 * created with a given mode, repeated calls, a trailing separator, and a regular file where a
 * directory or a parent is needed.
 */
#include "platform/fs/dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "platform/base/uuid.hpp"

namespace ovrin::fs {
namespace {

namespace stdfs = std::filesystem;

class EnsureDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("ovrin-fs-" + uuid_v4());
    // The chmod to 0755 gives the base directory a known mode, whatever the umask, for the check
    // that existing directories keep theirs.
    stdfs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  stdfs::path dir_;
};

TEST_F(EnsureDirTest, CreatesMissingParentsWithModeAndIsIdempotent) {
  stdfs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir(deep, 0700).has_value());
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir_), 0755u);  // existing directories keep their mode
  ASSERT_TRUE(ensure_dir(deep, 0700).has_value());
  // A trailing empty component must still succeed on the existing directory.
  ASSERT_TRUE(ensure_dir(dir_ / "a" / "b" / "c" / "", 0700).has_value());
}

TEST_F(EnsureDirTest, FileInTheWay) {
  std::ofstream(dir_ / "file") << "x";
  auto same = ensure_dir(dir_ / "file", 0700);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().code, EEXIST);
  // A file used as a parent gives ENOTDIR, and the error carries the full requested path.
  auto below = ensure_dir(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().code, ENOTDIR);
  EXPECT_EQ(below.error().path, (dir_ / "file" / "sub").string());
}

}  // namespace
}  // namespace ovrin::fs

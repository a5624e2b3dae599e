/*
 * Drives atomic_write and atomic_write_steps in a fresh directory per test. It covers creating and
 * replacing content, exact modes under different umasks, and failures at creation and at the
 * rename that leave nothing behind. It also covers a directory that refuses the sync after a
 * rename that worked, and a relative target. Listing the directory afterwards shows that no
 * temporary file survived.
 */
#include "platform/fs/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/base/uuid.hpp"

namespace ovrin::fs {
namespace {

namespace stdfs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The UUID keeps concurrent runs out of each other's directories.
    dir_ = stdfs::temp_directory_path() / ("ovrin-fs-" + uuid_v4());
    stdfs::create_directory(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::set<std::string> names(const stdfs::path& d) const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  stdfs::path dir_;
};

TEST_F(AtomicWriteTest, CreatesThenReplacesLeavingNoTemporaryFile) {
  stdfs::path target = dir_ / "session.json";
  ASSERT_TRUE(atomic_write(target, "first").has_value());
  EXPECT_EQ(read(target), "first");
  std::string big(1 << 20, 'x');
  // A 1 MiB payload with an embedded NUL checks that nothing stops at a zero byte and that large
  // writes complete.
  big[12345] = '\0';
  ASSERT_TRUE(atomic_write(target, big).has_value());
  EXPECT_EQ(read(target), big);
  ASSERT_TRUE(atomic_write(target, "").has_value());
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(names(dir_), std::set<std::string>{"session.json"});
}

TEST_F(AtomicWriteTest, AppliesModeExactlyDespiteUmask) {
  // The umask changes between writes to show that it has no effect: b gets 0600 under umask 0022,
  // and a, first written 0644 under umask 0077, ends at 0600 after its replacement.
  mode_t old = ::umask(0077);
  stdfs::path a = dir_ / "a";
  stdfs::path b = dir_ / "b";
  auto ra = atomic_write(a, "x", 0644);
  ::umask(0022);
  auto rb = atomic_write(b, "y", 0600);
  auto rc = atomic_write(a, "z", 0600);  // replacing takes the new mode
  ::umask(old);
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(mode_of(b), 0600u);
  EXPECT_EQ(mode_of(a), 0600u);
  EXPECT_EQ(read(a), "z");
}

TEST_F(AtomicWriteTest, MissingDirectoryFailsWithPathAndCreatesNothing) {
  stdfs::path target = dir_ / "missing" / "file.json";
  auto r = atomic_write(target, "data", 0600);
  ASSERT_FALSE(r.has_value());
  // Opening the temporary fails with ENOENT, which is not retried, and the error names the target
  // rather than the temporary.
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_EQ(r.error().path, target.string());
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(names(dir_).empty());
  auto steps = atomic_write_steps(target, "data");
  ASSERT_FALSE(steps.has_value());
  EXPECT_EQ(steps.error().step, WriteStep::Create);
  EXPECT_EQ(steps.error().temp_path.parent_path(), target.parent_path());
}

TEST_F(AtomicWriteTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
  // A non-empty directory as the target: everything succeeds up to the rename.
  stdfs::path target = dir_ / "target";
  // Renaming a file onto a non-empty directory fails, here with EISDIR, after create, write and
  // sync have all succeeded.
  stdfs::create_directory(target);
  std::ofstream(target / "keep") << "old";
  auto r = atomic_write(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EISDIR);
  EXPECT_EQ(names(dir_), std::set<std::string>{"target"});
  EXPECT_EQ(read(target / "keep"), "old");
  auto steps = atomic_write_steps(target, "new");
  ASSERT_FALSE(steps.has_value());
  EXPECT_EQ(steps.error().step, WriteStep::Rename);
  EXPECT_EQ(names(dir_), std::set<std::string>{"target"});
}

// A directory that may be written and searched but not read: the rename into it works, the
// open for its sync does not. Run in a child that is not root, for whom the mode holds.
TEST_F(AtomicWriteTest, DirectoryThatWillNotSyncAfterTheRenameIsNoFailure) {
  constexpr uid_t kNobody = 65534;
  const stdfs::path sealed = dir_ / "sealed";
  stdfs::create_directory(sealed);
  const stdfs::path target = sealed / "index.json";
  std::ofstream(target) << "old";
  // Mode 0333 lets the owner create and rename entries but not open the directory for reading, so
  // sync_dir gets EACCES.
  ASSERT_EQ(::chmod(sealed.c_str(), 0333), 0);
  const bool root = ::geteuid() == 0;
  // Root ignores mode bits, so the directory goes to kNobody and the child drops to that user.
  if (root) ASSERT_EQ(::chown(sealed.c_str(), kNobody, kNobody), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes tell the parent what failed: 10 dropping privileges, 20 plus the WriteStep of a
    // failed write, 30 or 31 a missing or wrong sync error, and 40 atomic_write not passing the
    // sync error on.
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(10);
    auto written = atomic_write_steps(target, "new");
    if (!written) ::_exit(20 + static_cast<int>(written.error().step));
    if (!written->directory_sync || written->directory_sync->code != EACCES) ::_exit(30);
    if (written->directory_sync->path != target.string()) ::_exit(31);
    auto plain = atomic_write(target, "newer");
    ::_exit(plain && plain->directory_sync ? 0 : 40);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(sealed.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(target), "newer");
  EXPECT_EQ(names(sealed), std::set<std::string>{"index.json"});
  EXPECT_EQ(unsynced_warning(target, IoError::from_code(EACCES)),
            target.string() + " was written, but syncing its directory failed: Permission "
                              "denied (os error 13)");
}

TEST_F(AtomicWriteTest, RelativePathWritesIntoCurrentDirectory) {
  stdfs::path old = stdfs::current_path();
  stdfs::current_path(dir_);
  // With no parent in the path, both the temporary and the directory sync use the current
  // directory.
  auto r = atomic_write("plain.txt", "rel");
  stdfs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read(dir_ / "plain.txt"), "rel");
  EXPECT_EQ(names(dir_), std::set<std::string>{"plain.txt"});
}

}  // namespace
}  // namespace ovrin::fs

/*
 * Tests read_utf8_file and read_regular_file on a temporary tree. The tree holds valid and invalid
 * UTF-8, a directory, a symbolic link, a FIFO with no writer and a bound Unix socket, alongside
 * /dev/zero. Each result is folded into one string, the content or "!" followed by the error
 * message, so a single comparison checks either outcome.
 */
#include "platform/fs/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/fs/test_tree.hpp"

namespace ovrin::fs {
namespace {

TEST(ReadUtf8File, OnlyRegularFilesAreOpened) {
  testing::TempTree t;
  t.file("ok.txt", "héllo");
  t.file("bad.bin", "\xff");
  t.dir("dir");
  t.link("link.txt", "ok.txt");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);  // no writer: an open would block
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (t / "sock").string();
  // sun_path is a fixed array that must hold the path plus its NUL, hence the strict less-than
  // before copying size() + 1 bytes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // bind creates the socket file at that path, which is the entry the table reads.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::filesystem::path path;
    std::string expected;  // the text, or "!" and the error
  };
  // Error messages carry the full path, so expected texts are built from the root.
  const std::string root = t.str();
  const Case cases[] = {
      {t / "ok.txt", "héllo"},
      {t / "link.txt", "héllo"},
      {t / "bad.bin", "!stream did not contain valid UTF-8"},
      {t / "missing", "!No such file or directory (os error 2)"},
      {t / "fifo", "!not a regular file: " + root + "/fifo"},
      {t / "sock", "!not a regular file: " + root + "/sock"},
      {t / "dir", "!not a regular file: " + root + "/dir"},
      {"/dev/zero", "!not a regular file: /dev/zero"},
  };
  for (const Case& c : cases) {
    auto r = read_utf8_file(c.path);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.expected) << c.path;
  }
  ::close(sock);
}

TEST(ReadRegularFile, LinksWhenAskedAndTheSizeCap) {
  testing::TempTree t;
  t.file("four", "1234");
  t.link("link", "four");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  const std::string root = t.str();
  struct Case {
    std::filesystem::path path;
    RegularRead how;
    std::string expected;  // the bytes, or "!" and the error
  };
  // A four-byte file passes with max_bytes 4 and is refused with 3, so the cap is inclusive.
  // follow_link false refuses only a link, not a plain file.
  const Case cases[] = {
      {t / "four", {.max_bytes = 4}, "1234"},
      {t / "four", {.max_bytes = 3}, "!file larger than 3 bytes: " + root + "/four"},
      {t / "link", {}, "1234"},
      {t / "link", {.follow_link = false}, "!Too many levels of symbolic links (os error 40)"},
      {t / "four", {.follow_link = false}, "1234"},
      {t / "fifo", {.max_bytes = 10, .follow_link = false}, "!not a regular file: " + root + "/fifo"},
      {"/dev/zero", {.max_bytes = 10}, "!not a regular file: /dev/zero"},
  };
  for (const Case& c : cases) {
    auto r = read_regular_file(c.path, c.how);
    EXPECT_EQ(r ? *r : "!" + r.error().message(), c.expected) << c.path;
    // Every error, TooLarge and NotRegular included, carries the path exactly as given.
    if (!r) EXPECT_EQ(r.error().io.path, c.path.native());
  }
}

}  // namespace
}  // namespace ovrin::fs

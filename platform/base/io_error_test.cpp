/*
 * Checks IoError's display text, the path prefix, the predicates, and that last() picks up the
 * errno left by a failing open.
 */
#include "platform/base/io_error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace ovrin {
namespace {

TEST(IoError, DisplayTextIsDescriptionAndNumber) {
  // These expectations assume the system's English descriptions and Linux errno numbers.
  EXPECT_EQ(IoError::from_code(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_code(EACCES).message(), "Permission denied (os error 13)");
  EXPECT_EQ(to_string(IoError::from_code(EEXIST)), "File exists (os error 17)");
}

TEST(IoError, CarriesPathAsContext) {
  IoError e = IoError::from_code(ENOENT, "/no/such");
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.message_with_path(), "/no/such: No such file or directory (os error 2)");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_FALSE(e.is_already_exists());
}

TEST(IoError, LastReadsErrno) {
  // The failed open has to be the last call before IoError::last, which reads whatever errno it
  // left.
  ASSERT_EQ(::open("/definitely/not/here", O_RDONLY), -1);
  IoError e = IoError::last("/definitely/not/here");
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.path, "/definitely/not/here");
}

}  // namespace
}  // namespace ovrin

/*
 * Tests the helpers shared by the file tools. These cover display_path's relative form, built
 * component by component, and line-ending detection. They also cover the typed JSON argument
 * readers and whole-file reads and writes inside a workspace. The argument cases compare against a
 * fallback of 7, which no accepted row produces, so a rejected value always shows as 7. The
 * FileContent tests get a fresh workspace per test from FileToolTest and drive the asynchronous
 * read and write to completion with rt::testing::run.
 */
#include "core/tools/builtin/file_common.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "core/tools/builtin/files_test_support.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

// Each case maps a path and a base to the expected display text. The result is the path relative
// to base when base's components prefix the path's components; otherwise it is the path unchanged.
// The match is per component, so "/ws-other" and "/w" are not below "/ws". A base deeper than the
// path, such as "/ws/a/b" against "/ws/a", also leaves the path whole.
TEST(DisplayPath, RelativeComponentByComponent) {
  struct Case {
    const char* path;
    const char* base;
    std::string expected;
  };
  // A trailing slash on the base, "." components and doubled separators in the path do not change
  // the result. A path equal to its base gives the empty string. A byte that is not valid UTF-8 in
  // a name is replaced, so the result is always valid text.
  const Case cases[] = {
      {"/ws/src/a.rs", "/ws", "src/a.rs"},
      {"/ws/src/a.rs", "/ws/", "src/a.rs"},
      {"/ws/./src//a.rs", "/ws", "src/a.rs"},
      // A sibling sharing the workspace's name as a prefix is not below it.
      {"/ws-other/x.rs", "/ws", "/ws-other/x.rs"},
      {"/w/x.rs", "/ws", "/w/x.rs"},
      {"/ws/a", "/ws/a/b", "/ws/a"},
      {"/ws", "/ws", ""},
      {"/elsewhere/a", "/ws", "/elsewhere/a"},
      {"/ws/bad\xFFname", "/ws", "bad\xEF\xBF\xBDname"},
  };
  for (const Case& c : cases) {
    // The streamed path and base label whichever row fails.
    EXPECT_EQ(display_path(c.path, c.base), c.expected) << c.path << " below " << c.base;
  }
}

// The result "../x" points outside the base even though it is shown as relative. A relative
// display is therefore not by itself proof that the path lies below the base.
TEST(DisplayPath, DotDotIsKeptLiterally) {
  // Nothing is resolved: the components after the base's are shown as they are.
  EXPECT_EQ(display_path("/ws/../x", "/ws"), "../x");
}

// Only the first line terminator counts. "a\nb\r\n" is lf because its first break is a bare line
// feed, while "a\r\nb\n" is crlf. Text with no line feed at all, including the empty string, falls
// back to lf.
TEST(LineEndings, FirstLineDecides) {
  EXPECT_EQ(detect_line_ending(""), LineEnding::lf);
  EXPECT_EQ(detect_line_ending("no ending"), LineEnding::lf);
  EXPECT_EQ(detect_line_ending("a\nb\r\n"), LineEnding::lf);
  EXPECT_EQ(detect_line_ending("a\r\nb\n"), LineEnding::crlf);
  EXPECT_EQ(detect_line_ending("\r\n"), LineEnding::crlf);
  // line_ending_text maps each enum value back to the bytes that go between lines.
  EXPECT_EQ(line_ending_text(LineEnding::crlf), "\r\n");
  EXPECT_EQ(line_ending_text(LineEnding::lf), "\n");
}

// u64_arg_or returns the member only for a plain JSON integer from 0 to the uint64 maximum.
// Anything else gives the fallback 7: one past the maximum, a negative number, any fraction or
// exponent form (even an integral one like 5.0 or 1e2), a string, null, a missing key, or a root
// that is not an object.
TEST(Arguments, U64OnlyForPlainNonNegativeIntegers) {
  struct Case {
    const char* json;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {R"({"n": 5})", 5},
      {R"({"n": 0})", 0},
      {R"({"n": 18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
      {R"({"n": 18446744073709551616})", 7},
      {R"({"n": -1})", 7},
      {R"({"n": 2.5})", 7},
      {R"({"n": 5.0})", 7},
      {R"({"n": 1e2})", 7},
      {R"({"n": "5"})", 7},
      {R"({"n": null})", 7},
      {R"({})", 7},
      {R"([5])", 7},
  };
  for (const Case& c : cases) {
    // json_args fails the test on a literal that does not parse, so every row here is valid JSON.
    json::Value v = testing::json_args(c.json);
    EXPECT_EQ(u64_arg_or(v, "n", 7), c.expected) << c.json;
  }
}

// true_arg is true only for the JSON boolean true. false, the string "true", the number 1 and null
// are all false, as is any key looked up on an array root.
TEST(Arguments, TrueOnlyForJsonTrue) {
  EXPECT_TRUE(true_arg(json::Value::object({{"f", true}}), "f"));
  for (json::Value v : {json::Value(false), json::Value("true"), json::Value(1), json::Value()}) {
    EXPECT_FALSE(true_arg(json::Value::object({{"f", v}}), "f"));
  }
  EXPECT_FALSE(true_arg(json::Value::array({true}), "f"));
}

// string_arg points into the object for a string member. It returns nullptr for a non-string
// member, a missing key, or a root that is not an object. The ASSERT guards the dereference that
// follows.
TEST(Arguments, StringMemberOfAnObjectOnly) {
  json::Value obj = json::Value::object({{"s", "x"}, {"n", 1}});
  ASSERT_NE(string_arg(obj, "s"), nullptr);
  EXPECT_EQ(*string_arg(obj, "s"), "x");
  EXPECT_EQ(string_arg(obj, "n"), nullptr);
  EXPECT_EQ(string_arg(obj, "missing"), nullptr);
  EXPECT_EQ(string_arg(json::Value("s"), "s"), nullptr);
}

// Gives these tests a fresh workspace per test, plus put and slurp to set up and check raw bytes.
class FileContent : public testing::FileToolTest {};

// read_text_file yields an outer result, checked with has_value, whose value is itself
// value-or-error. It holds the text on success, or a message string for content that is not UTF-8
// or for an OS failure.
TEST_F(FileContent, ReadTextFileSmallLargeAndFailures) {
  put("small.txt", "héllo");
  auto small = rt::testing::run(read_text_file(ws(), ws() / "small.txt"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->value(), "héllo");

  // Past the inline limit the read goes to the blocking pool; the bytes are the same.
  std::string big(kInlineFileBytes + 3, 'z');
  put("big.txt", big);
  auto large = rt::testing::run(read_text_file(ws(), ws() / "big.txt"));
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->value(), big);

  put("bin.dat", std::string("ab\xC3", 3));
  // The file's content is not valid UTF-8, so the read fails with kNotUtf8Message instead of
  // decoding lossily the way display_path does.
  EXPECT_EQ(rt::testing::run(read_text_file(ws(), ws() / "bin.dat"))->error(), kNotUtf8Message);
  // OS failures read as the system message followed by "(os error N)" with the errno number.
  EXPECT_EQ(rt::testing::run(read_text_file(ws(), ws() / "nope"))->error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(rt::testing::run(read_text_file(ws(), ws()))->error(), "Is a directory (os error 21)");

  // A FIFO without a writer would block a plain open; it reads as empty.
  ASSERT_EQ(::mkfifo((ws() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(rt::testing::run(read_text_file(ws(), ws() / "pipe"))->value(), "");
}

TEST_F(FileContent, WriteInPlaceReplacesAndRefusesFinalLink) {
  fs::path p = put("f.txt", "a much longer old content");
  fs::create_hard_link(p, ws() / "hard");
  ASSERT_TRUE(write_file_in_place(ws(), p, "new").has_value());
  // In place: the same inode (a hard link sees it), truncated to the new bytes.
  EXPECT_EQ(slurp(ws() / "hard"), "new");

  std::string big(kInlineFileBytes + 1, 'q');
  auto r = rt::testing::run(write_file(ws(), p, big));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(slurp(p), big);

  fs::create_symlink(p, ws() / "link");
  auto through_link = write_file_in_place(ws(), ws() / "link", "x");
  ASSERT_FALSE(through_link.has_value());
  // A symbolic link as the last component is refused with ELOOP, even though its target is a
  // regular file inside the workspace.
  EXPECT_EQ(through_link.error().error.code, ELOOP);

  ASSERT_EQ(::mkfifo((ws() / "pipe").c_str(), 0600), 0);
  auto to_fifo = write_file_in_place(ws(), ws() / "pipe", "x");
  ASSERT_FALSE(to_fifo.has_value());
  // A FIFO with no reader is refused with ENXIO rather than the write waiting for a reader to
  // appear.
  EXPECT_EQ(to_fifo.error().error.code, ENXIO);
}

}  // namespace
}  // namespace ovrin::code

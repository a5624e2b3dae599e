/*
 * Tests for the read tool, pinning the exact listing text. Each line is shown as its number
 * right-aligned in six places, then a tab, then the line's text. An offset and limit choose the
 * window, and a notice counts the lines left after it. Lines are cut at 2000 bytes without
 * splitting a character, files that are not valid UTF-8 are refused, and each error has a fixed
 * text. Every case writes a file into the test workspace with put, then runs the tool through call
 * with JSON text or through call_with with a json::Value.
 */
#include "core/tools/builtin/read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/builtin/files_test_support.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

class ReadToolTest : public testing::FileToolTest {
 protected:
  ReadTool tool_;
};

// "     7\tabc\n" for line 7.
std::string numbered(int from, int to, const std::string& prefix = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{:>6}\t{}{}\n", i, prefix, i);
  return out;
}

// Produces "line1\n" through "lineN\n". numbered(a, b) is then the listing of lines a to b of this
// file.
std::string lines_file(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("line{}\n", i);
  return out;
}

TEST_F(ReadToolTest, Definition) {
  EXPECT_EQ(tool_.name(), "read");
  EXPECT_EQ(tool_.description(),
            "Read the contents of a file. Returns line-numbered output. Supports text files and "
            "images.");
  EXPECT_EQ(tool_.description().size(), 90u);
  // The whole schema is compared as a single serialized string, so any change to a key, a
  // description or an example fails here.
  EXPECT_EQ(json::to_string(tool_.parameters()),
            R"({"additionalProperties":false,"examples":[{"file_path":"src/main.rs"},)"
            R"({"file_path":"src/main.rs","limit":80,"offset":40}],"properties":{"file_path":)"
            R"({"description":"Required. Path to the file to read, absolute or relative to the )"
            R"(workspace. Always provide this exact field name: 'file_path'.","type":"string"},)"
            R"("limit":{"description":"Optional. Maximum number of lines to read. Default: )"
            R"(2000.","type":"integer"},"offset":{"description":"Optional. Line number to start )"
            R"(reading from. 0-indexed. Default: 0.","type":"integer"}},"required":["file_path"],)"
            R"("type":"object"})");
}

TEST_F(ReadToolTest, ListingFormatAndWindows) {
  const std::string notice6 = "\n... (6 more lines not shown, use offset/limit to read more)\n";
  struct Case {
    const char* name;
    std::string content;
    std::string extra_args;  // JSON members after file_path
    std::string expected;
  };
  const Case cases[] = {
      {"empty file", "", "", ""},
      {"empty file, offset past it", "", R"(,"offset":3)", ""},
      {"no final line feed", "x", "", "     1\tx\n"},
      {"one empty line", "\n", "", "     1\t\n"},
      {"crlf", "a\r\nb\r\n", "", "     1\ta\n     2\tb\n"},
      {"lone carriage returns stay", "a\rb\nc\r", "", "     1\ta\rb\n     2\tc\r\n"},
      {"offset to last line", lines_file(3), R"(,"offset":2)", numbered(3, 3)},
      {"limit with notice", lines_file(10), R"(,"limit":4)", numbered(1, 4) + notice6},
      {"offset and limit to the end", lines_file(10), R"(,"offset":8,"limit":4)",
       numbered(9, 10)},
      {"limit 0 gives only the notice", lines_file(5), R"(,"limit":0)",
       "\n... (5 more lines not shown, use offset/limit to read more)\n"},
      {"offset 40 limit 80", lines_file(200), R"(,"offset":40,"limit":80)",
       numbered(41, 120) +
           "\n... (80 more lines not shown, use offset/limit to read more)\n"},
      {"negative offset is 0", lines_file(2), R"(,"offset":-1)", numbered(1, 2)},
      {"fractional offset is 0", lines_file(2), R"(,"offset":2.5)", numbered(1, 2)},
      {"string offset is 0", lines_file(2), R"(,"offset":"5")", numbered(1, 2)},
      {"string limit is the default", lines_file(3), R"(,"limit":"1")", numbered(1, 3)},
      {"offset plus limit saturates", lines_file(3), R"(,"offset":1,"limit":18446744073709551615)",
       numbered(2, 3)},
  };
  // Every case writes to the same f.txt, so each put replaces the previous case's content.
  for (const Case& c : cases) {
    put("f.txt", c.content);
    ToolOutput out = call(tool_, R"({"file_path":"f.txt")" + c.extra_args + "}");
    EXPECT_TRUE(out.success) << c.name << ": " << out.content;
    EXPECT_EQ(out.content, c.expected) << c.name;
    EXPECT_TRUE(out.images.empty()) << c.name;
    // A plain text read carries neither images nor metadata.
    EXPECT_FALSE(out.metadata.has_value()) << c.name;
  }
}

TEST_F(ReadToolTest, LongLinesAreCutOnCharacterBoundaries) {
  // The first line is 2500 bytes and is cut to exactly 2000. The second loses the whole three-byte
  // character that crosses the 2000-byte mark and keeps 1999 bytes. The third counts its 2000
  // bytes before the "\r\n" ending, so it is not cut. No cut marker is added in any case.
  std::string ascii(2500, 'a');
  // 1999 ASCII bytes, then a 3-byte character across the 2000-byte mark.
  std::string multibyte = std::string(1999, 'b') + "\xE2\x82\xAC" + "tail";
  // Exactly 2000 bytes before a carriage return and line feed: shown whole.
  std::string exact = std::string(2000, 'c') + "\r";
  put("long.txt", ascii + "\n" + multibyte + "\n" + exact + "\n");
  ToolOutput out = call(tool_, R"({"file_path":"long.txt"})");
  ASSERT_TRUE(out.success) << out.content;
  EXPECT_EQ(out.content, "     1\t" + std::string(2000, 'a') + "\n     2\t" +
                             std::string(1999, 'b') + "\n     3\t" + std::string(2000, 'c') +
                             "\n");
}

TEST_F(ReadToolTest, LargeFileWindowAndSevenDigitLineNumbers) {
  // Past the inline limit and many read chunks long; only the window is kept.
  std::string content;
  // 1,000,001 lines of "x\n" make 2,000,002 bytes, which fits this reservation.
  content.reserve(2'100'000);
  for (int i = 0; i < 1'000'001; ++i) content += "x\n";
  put("big.txt", content);
  ToolOutput out = call(tool_, R"({"file_path":"big.txt","offset":999998,"limit":2})");
  ASSERT_TRUE(out.success) << out.content.substr(0, 200);
  EXPECT_EQ(out.content, "999999\tx\n1000000\tx\n"
                         "\n... (1 more lines not shown, use offset/limit to read more)\n");

  // An offset equal to the line count is already past the end, and the message reports the count.
  ToolOutput past = call(tool_, R"({"file_path":"big.txt","offset":1000001})");
  EXPECT_FALSE(past.success);
  EXPECT_EQ(past.content, "Offset 1000001 exceeds file length (1000001 lines)");
}

TEST_F(ReadToolTest, MultiByteCharactersAcrossChunkBoundariesAreValid) {
  // Three-byte characters put every chunk boundary inside one of them at some point.
  std::string content;
  while (content.size() < 300'000) content += "\xE2\x82\xAC";
  // The loop adds three bytes at a time until it reaches 300,000, giving 100,000 characters on one
  // line.
  content += "\n";
  put("euro.txt", content);
  ToolOutput out = call(tool_, R"({"file_path":"euro.txt"})");
  ASSERT_TRUE(out.success) << out.content.substr(0, 200);
  // 2000 / 3 is 666 with 2 bytes over, so the 667th character is dropped. The total is the
  // seven-byte prefix, plus 1998 bytes, plus the final line feed.
  EXPECT_EQ(out.content.substr(0, 7), "     1\t");
  // 2000 bytes hold 666 whole characters.
  EXPECT_EQ(out.content.size(), 7 + 666 * 3 + 1);
}

TEST_F(ReadToolTest, BinaryImageAndBadBytesFarInAreReadFailures) {
  // The length is given explicitly because the literal holds zero bytes, which would end a string
  // built from a plain C string.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  put("pixel.png", png);
  // Valid text for many chunks, then one stray byte: the whole file is refused.
  put("late.txt", std::string(200'000, 'a') + "\xFF" + "\n");
  // A sequence cut off by the end of the file.
  put("cut.txt", "ok\n\xE2\x82");
  // In late.txt the bad byte lies 200,000 bytes in, yet the whole read fails rather than showing
  // what came before it. In cut.txt a character's bytes stop at the end of the file. No image is
  // returned even for the .png file.
  for (const char* name : {"pixel.png", "late.txt", "cut.txt"}) {
    ToolOutput out = call(tool_, fmt::format(R"({{"file_path":"{}"}})", name));
    EXPECT_FALSE(out.success) << name;
    // The message names the resolved absolute path, not the argument as given.
    EXPECT_EQ(out.content, fmt::format("Failed to read file {}: {}", (ws() / name).string(),
                                       kNotUtf8Message))
        << name;
    EXPECT_TRUE(out.images.empty());
  }
}

TEST_F(ReadToolTest, ErrorTexts) {
  // A file outside the workspace, which a "../" path must not be able to reach.
  std::ofstream(outside() / "outside.txt") << "secret";
  fs::create_directories(ws() / "dir");
  struct Case {
    std::string args;
    std::string expected;
  };
  // A file_path that is not a string, and arguments that are not an object, get the same text as a
  // missing file_path. A missing file's text repeats "Failed to resolve path:", and a directory
  // fails at the read with the OS error text.
  const Case cases[] = {
      {R"({})", "file_path parameter is required"},
      {R"({"file_path":7})", "file_path parameter is required"},
      {R"(["f.txt"])", "file_path parameter is required"},
      {R"({"file_path":"missing.txt"})",
       "Failed to resolve path: Failed to resolve path: No such file or directory (os error 2)"},
      {R"({"file_path":"../outside/outside.txt"})",
       "Failed to resolve path: Path escapes workspace: ../outside/outside.txt"},
      {R"({"file_path":"dir"})",
       "Failed to read file " + (ws() / "dir").string() + ": Is a directory (os error 21)"},
  };
  put("three.txt", lines_file(3));
  for (const Case& c : cases) {
    ToolOutput out = call(tool_, c.args);
    EXPECT_FALSE(out.success) << c.args;
    EXPECT_EQ(out.content, c.expected) << c.args;
  }
  ToolOutput offset = call(tool_, R"({"file_path":"three.txt","offset":3})");
  // Three lines take offsets 0 to 2, so offset 3 fails, although the same offset on an empty file
  // succeeded.
  EXPECT_EQ(offset, ToolOutput::failure("Offset 3 exceeds file length (3 lines)"));
}

TEST_F(ReadToolTest, FifoReadsAsEmptyInsteadOfWaiting) {
  // A FIFO with no writer. Opening one for reading normally blocks until a writer appears, so this
  // passes only if the tool returns an empty listing without that wait.
  ASSERT_EQ(::mkfifo((ws() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(call(tool_, R"({"file_path":"pipe"})"), ToolOutput::ok(""));
}

TEST_F(ReadToolTest, AbsolutePathInsideTheWorkspace) {
  fs::path p = put("sub/a.txt", "hi\n");
  // Built as a json::Value, so the absolute path needs no escaping inside JSON text.
  ToolOutput out = call_with(tool_, json::Value::object({{"file_path", p.string()}}));
  EXPECT_EQ(out, ToolOutput::ok("     1\thi\n"));
}

}  // namespace
}  // namespace ovrin::code

/*
 * Tests the MIME reader, EML extraction and RTF scan with table-driven cases, and writes input
 * files into a TempDir for the path-based functions.
 */
#include "core/default_parser/mail.hpp"

#include <gtest/gtest.h>

#include "core/default_parser/doc_test_support.hpp"

namespace ovrin::code {
namespace {

using testing::TempDir;

TEST(ParseMime, HeadersBodiesAndEncodings) {
  struct Case {
    std::string message;
    std::string content_type;
    std::string body;
  };
  // The cases cover CRLF blank lines, a message with no blank line read as body, a lower-case
  // header name, and folded Base64. They also check that Base64 stays encoded when a character is
  // invalid or the bytes are not UTF-8, and that quoted-printable soft breaks and malformed
  // escapes behave as expected.
  const Case cases[] = {
      {"Subject: Hi\r\n\r\n body \r\n", "text/plain; charset=utf-8", "body"},
      {"no headers here\njust text", "text/plain; charset=utf-8", "no headers here\njust text"},
      {"content-type: text/html\n\n<b>x</b>", "text/html", "<b>x</b>"},
      {"Content-Transfer-Encoding: base64\n\naGVs\n bG8=\n", "text/plain; charset=utf-8", "hello"},
      {"Content-Transfer-Encoding: BASE64\n\naGVs*G8=\n", "text/plain; charset=utf-8", "aGVs*G8="},
      {"Content-Transfer-Encoding: base64\n\n/w==\n", "text/plain; charset=utf-8", "/w=="},
      {"Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9_bar=\nx =ZZ =4", "text/plain; charset=utf-8",
       "caf\u00e9_barx =ZZ =4"},
      {"Content-Transfer-Encoding: quoted-printable\n\nbad=FFbyte=", "text/plain; charset=utf-8",
       "bad\ufffdbyte="},
  };
  for (const Case& c : cases) {
    MimePart part = parse_mime_message(c.message);
    EXPECT_EQ(part.content_type, c.content_type) << c.message;
    EXPECT_EQ(part.body, c.body) << c.message;
    EXPECT_TRUE(part.parts.empty());
  }
  // The leading continuation has no header to join and is dropped, and the later lower-case
  // subject replaces the folded one, leaving two entries.
  MimePart folded = parse_mime_message(
      "  stray continuation\nSubject: one\n two\n\tthree\nFrom: a@b\nsubject: later\n\nx");
  ASSERT_EQ(folded.headers.size(), 2u);
  EXPECT_EQ(*folded.header("Subject"), "later");
  EXPECT_EQ(*folded.header("FROM"), "a@b");
  // Folded continuation lines are joined with single spaces.
  MimePart kept = parse_mime_message("Subject: one\n two\n\tthree\n\nx");
  EXPECT_EQ(*kept.header("Subject"), "one two three");
}

TEST(ParseMime, MultipartBoundariesAndBodyChoice) {
  // The preamble and epilogue around the b1 delimiters are not parts. The plain part comes first,
  // so it is chosen over the HTML one.
  const std::string alt =
      "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
      "preamble\r\n--b1\r\nContent-Type: text/plain\r\n\r\nPlain part\r\n"
      "--b1\r\nContent-Type: text/html\r\n\r\n<p>Html</p>\r\n--b1--\r\nepilogue\r\n";
  MimePart m = parse_mime_message(alt);
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(m.body, "");
  EXPECT_EQ(m.parts[0].body, "Plain part");
  EXPECT_EQ(mail_body_text(m), "Plain part");

  MimePart html_only = parse_mime_message(
      "Content-Type: multipart/alternative; boundary=h\n\n--h\nContent-Type: TEXT/HTML\n\n"
      "<p>Only <em>html</em></p>\n--h--\n");
  // Expects the HTML renderer to show emphasis with asterisks and to accept an upper-case media
  // type.
  EXPECT_EQ(mail_body_text(html_only), "Only *html*");

  // Without a closing delimiter the second part, "lost", is not kept.
  MimePart unclosed = parse_mime_message(
      "Content-Type: multipart/mixed; boundary=z\n\n--z\n\nfirst\n--z\n\nlost\n");
  ASSERT_EQ(unclosed.parts.size(), 1u);
  EXPECT_EQ(unclosed.parts[0].body, "first");

  // The bare charset parameter stops the boundary search, so the body is not split.
  MimePart no_eq = parse_mime_message(
      "Content-Type: multipart/mixed; charset; boundary=z\n\n--z\n\nfirst\n--z--\n");
  EXPECT_TRUE(no_eq.parts.empty());

  // The parameter name matches in any case, with spaces around the =; the image part yields no
  // body text.
  MimePart binary = parse_mime_message(
      "Content-Type: multipart/mixed; BOUNDARY = q\n\n--q\nContent-Type: image/png\n\nxx\n--q--\n");
  ASSERT_EQ(binary.parts.size(), 1u);
  EXPECT_EQ(mail_body_text(binary), "");

  // Nesting beyond the bound is read as one part, not recursed into.
  std::string inner = "Content-Type: text/plain\n\nleaf";
  // Builds kMaxMimeDepth + 5 nested multiparts from the inside out, so b0 is the outermost
  // boundary.
  for (size_t i = kMaxMimeDepth + 5; i-- > 0;) {
    std::string b = "b" + std::to_string(i);
    inner = "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n" + inner +
            "\n--" + b + "--";
  }
  MimePart d = parse_mime_message(inner);
  size_t depth = 0;
  const MimePart* p = &d;
  while (!p->parts.empty()) {
    p = &p->parts[0];
    ++depth;
  }
  // Recursion stops after kMaxMimeDepth levels. The part at that depth keeps its multipart text as
  // its body, which starts with its own delimiter.
  EXPECT_EQ(depth, kMaxMimeDepth);
  EXPECT_TRUE(p->body.starts_with("--b" + std::to_string(kMaxMimeDepth))) << p->body;
}

TEST(ExtractEml, HeaderAndBodyBlocks) {
  TempDir dir;
  // "from" matches in any case, X-Other is not among the listed headers, and the block lists
  // Subject, From and Date in that order.
  auto full = extract_eml(dir.write(
      "m.eml", "from: A <a@x>\nSubject: Report\nX-Other: y\nDate: Mon\n\nHello there.\n"));
  ASSERT_TRUE(full) << full.error().long_form();
  const std::vector<DocumentBlock> want = {
      {BlockKind::EmailHeader, "Subject: Report\nFrom: A <a@x>\nDate: Mon", "headers",
       BlockLocation{"message", std::nullopt, 1}},
      {BlockKind::Paragraph, "Hello there.", "body", BlockLocation{"message", std::nullopt, 2}}};
  EXPECT_EQ(full->blocks, want);
  // The title is expected to be the file name without its extension.
  EXPECT_EQ(full->title, "m");

  auto body_only = extract_eml(dir.write("b.eml", "X: y\n\nJust a body"));
  ASSERT_TRUE(body_only);
  ASSERT_EQ(body_only->blocks.size(), 1u);
  // The body keeps ordinal 2 even when there is no header block.
  EXPECT_EQ(body_only->blocks[0].location->ordinal, 2u);

  auto headers_only = extract_eml(dir.write("h.eml", "To: t@x\n\n"));
  ASSERT_TRUE(headers_only);
  ASSERT_EQ(headers_only->blocks.size(), 1u);
  EXPECT_EQ(headers_only->blocks[0].kind, BlockKind::EmailHeader);

  // Only an unlisted header and a blank body give no blocks, which is reported as an error naming
  // the path.
  auto empty = extract_eml(dir.write("e.eml", "X: y\n\n  "));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "no extractable text found in " + (dir.path() / "e.eml").string());
  // A lone \xe9 byte is not UTF-8, so reading the file fails before any parsing.
  auto latin1 = extract_eml(dir.write("l.eml", "Subject: x\n\ncaf\xe9"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(),
            "failed to read EML file " + (dir.path() / "l.eml").string());
}

TEST(Rtf, ScanKeepsTextAndDropsControlWords) {
  struct Case {
    const char* rtf;
    const char* text;
  };
  // The font name is kept as text because only control words are dropped. \par followed by a
  // newline gives two line breaks, and \b-12 consumes its sign, digits and the space after.
  const Case cases[] = {
      {"{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Hello\\par\nWorld}", "Arial;Hello\n\nWorld"},
      {"caf\\'e9 \\'zz! \\'4", "caf\u00e9 ! "},
      {"a\\\\b\\{c\\}", "a\\b{c}"},
      {"x\\~y\\b0 bold\\b-12 z", "x~yboldz"},
      {"line\\line next\r\n", "line\nnext\n"},
      {"end\\", "end"},
  };
  for (const Case& c : cases) EXPECT_EQ(rtf_text(c.rtf), c.text) << c.rtf;
  TempDir dir;
  // "\par\n\par\n" scans to four newlines, and the expected result keeps one blank line between
  // the words.
  auto t = rtf_to_text(dir.write("a.rtf", "{\\rtf1 One\\par\n\\par\nTwo}"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "One\n\nTwo");
  // \xff is not UTF-8, so reading fails with the RTF context message.
  auto bad = rtf_to_text(dir.write("b.rtf", "\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to read RTF file " + (dir.path() / "b.rtf").string());
}

}  // namespace
}  // namespace ovrin::code

// Test helpers: a temporary directory and ZIP archives built member by member.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <ostream>

#include "core/document_parser/document.hpp"

namespace ovrin::code {

// Prints a DocumentBlock in failed expectations as {kind, "content", "label"}, followed by [source
// pN oN] when a location is set. An absent label, source, page or ordinal prints as "-".
inline void PrintTo(const DocumentBlock& b, std::ostream* os) {
  *os << "{" << block_kind_name(b.kind) << ", \"" << b.content << "\", "
      << (b.label ? "\"" + *b.label + "\"" : "-");
  if (b.location) {
    *os << ", [" << b.location->source.value_or("-") << " p"
        << (b.location->page ? std::to_string(*b.location->page) : "-") << " o"
        << (b.location->ordinal ? std::to_string(*b.location->ordinal) : "-") << "]";
  }
  *os << "}";
}

}  // namespace ovrin::code

namespace ovrin::code::testing {

// Creates a fresh directory under /tmp on construction and removes it with all its contents on
// destruction, so a test's files last exactly as long as the object.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable local
    // array rather than a string literal.
    char tmpl[] = "/tmp/defparser-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::filesystem::path p = path_ / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when the path is returned. Binary mode keeps bytes such as \r and \xff unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A ZIP archive of the members in the order given, deflated.
  std::filesystem::path zip(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& members) const {
    std::filesystem::path p = path_ / name;
    int err = 0;
    // ZIP_TRUNCATE empties any archive already at this path, so reusing a name yields only the new
    // members.
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [member, content] : members) {
      // The final 0 tells libzip not to free the buffer. The data is read from content at
      // zip_close, so members must outlive that call.
      zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
      zip_int64_t idx = zip_file_add(z, member.c_str(), src, ZIP_FL_ENC_UTF_8);
      // Sets deflate at level 9 for the member just added.
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
    }
    // The archive is written to disk here; the file does not exist before zip_close.
    zip_close(z);
    return p;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ovrin::code::testing

namespace ovrin::code::testing {

// A PDF of Helvetica text, one list of lines per page; a page without lines has no text.
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  // Object numbers follow position: page i is object 4+2i and its content stream 5+2i. With two
  // pages, the kids are "4 0 R 6 0 R" and the contents are objects 5 and 7.
  std::vector<std::string> objects;
  std::string kids;
  const size_t n = pages.size();
  // 1 catalog, 2 pages, 3 font, then a page and its content per page.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  for (size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(5 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    std::string stream;
    if (!pages[i].empty()) {
      // Text starts at (40, 760) in 10-point F1 with 12-point leading; the T* after each line
      // moves down one line.
      stream = "BT /F1 10 Tf 12 TL 40 760 Td\n";
      for (const std::string& line : pages[i]) stream += "(" + line + ") Tj T*\n";
      stream += "ET\n";
    }
    // /Length is the stream's byte count, 0 for a page without lines.
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "endstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Records each object's byte offset for the cross-reference table.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // startxref must give the byte offset at which the xref keyword starts.
  size_t xref = out.size();
  // Entry 0 is the required free entry, hence a count of the number of objects plus one.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry is exactly 20 bytes: a 10-digit offset, generation 00000, "n", then a space and a
    // newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace ovrin::code::testing

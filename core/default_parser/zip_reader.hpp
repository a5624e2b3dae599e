// Reading ZIP containers (office, OpenDocument and e-book files) through libzip, with the
// expansion limits that keep a small archive from unpacking into gigabytes: each member may
// produce at most `member_limit` bytes and one document's members together `total_limit`,
// counted on the bytes actually produced. One archive belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/document_parser/document.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

class ZipArchive {
 public:
  // Only a regular file is opened (a FIFO or device is refused unopened). Errors: "failed to
  // open zip container {}" (why the file cannot be opened as cause) and "failed to read zip
  // container {}" (libzip's).
  static Result<ZipArchive, ParserError> open(const std::filesystem::path& path,
                                              uint64_t member_limit, uint64_t total_limit);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Every member's name, ascending by bytes.
  std::vector<std::string> sorted_names() const;

  // The member decompressed as UTF-8 text. Errors: "zip entry not found: {}" and "failed to
  // read zip entry: {}" (the cause "uncompressed size exceeds {} bytes" past a limit).
  Result<std::string, ParserError> read_entry(std::string_view name);

 private:
  struct State;
  explicit ZipArchive(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ovrin::code

// The ZIP-based routes on arbitrary archive bytes, written to one file per process: each route
// fails cleanly or gives blocks, within the expansion limits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/default_parser/office.hpp"

namespace {

std::filesystem::path scratch(const char* ext) {
  return std::filesystem::temp_directory_path() /
         ("ovrin-office-fuzz-" + std::to_string(::getpid()) + ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovrin::code;
  static const std::filesystem::path path = scratch(".zip");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const ExtractLimits limits{1 << 20};
  (void)extract_docx(path, limits);
  (void)extract_xlsx(path, limits);
  (void)extract_pptx(path, limits);
  (void)extract_odf(path, limits);
  (void)extract_epub(path, limits);
  return 0;
}

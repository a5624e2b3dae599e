// Whole-directory listing into reusable buffers (getdents64 on an open directory), plus small
// *at() helpers, for the glob and the walker. Internal to platform/fs. A DirListing belongs to
// one caller at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::fs::detail {

struct DirListing {
  struct Entry {
    std::uint32_t offset;  // of the NUL-terminated name in `names`
    std::uint16_t size;
    std::uint8_t type;  // d_type: DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN, ...
  };
  std::vector<char> names;
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.size}; }
  const char* c_name(const Entry& e) const { return names.data() + e.offset; }
  void clear() {
    names.clear();
    entries.clear();
  }
  void sort_by_name();
};

// Appends every entry of the open directory `fd` except "." and ".." to `out`. Returns 0, or
// the errno of a failed read (the entries read before it are kept). `scratch` is reused.
int read_dir(int fd, DirListing& out, std::vector<char>& scratch);

// Reads the whole file `name` relative to `dir_fd` into `out` (a FIFO reads as empty rather
// than blocking). Returns 0 or the errno.
int read_file_at(int dir_fd, const char* name, std::string& out);

}  // namespace ovrin::fs::detail

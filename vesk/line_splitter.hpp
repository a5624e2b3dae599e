// Cuts a byte stream into lines at each line feed (the line feed not included). Sans-io: the
// caller feeds what it read and gets the complete lines back. A line longer than the limit is
// dropped whole, up to its line feed, and nothing of it is held. Used by one task at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::vesk {

inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxMessageBytes) : max_line_(max_line) {}

  // Appends `bytes` and returns the lines they complete, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // At the end of the stream: the unterminated rest, if any (and not over the limit).
  std::optional<std::string> finish();

 private:
  std::size_t max_line_;
  std::string partial_;
  bool dropping_ = false;  // inside a line over the limit
};

}  // namespace ovrin::vesk

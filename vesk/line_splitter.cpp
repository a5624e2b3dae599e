/*
 * feed keeps an unfinished line in partial_ between calls, and once that line passes max_line_ it
 * stays in dropping_ until the next line feed; finish returns whatever unterminated line is left.
 */
#include "vesk/line_splitter.hpp"

#include <utility>

namespace ovrin::vesk {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    if (!dropping_) {
      // The running total is checked, so a line of exactly max_line_ bytes is kept, and one more
      // byte drops it even across calls.
      if (partial_.size() + piece.size() > max_line_) {
        dropping_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
      } else {
        partial_.append(piece);
      }
    }
    if (lf == std::string_view::npos) break;
    if (!dropping_) lines.push_back(std::exchange(partial_, {}));
    dropping_ = false;
    bytes.remove_prefix(lf + 1);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  bool dropped = std::exchange(dropping_, false);
  std::string rest = std::exchange(partial_, {});
  if (dropped || rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace ovrin::vesk

#include "core/config/parser_config.hpp"

#include <limits>

namespace ovrin::code {

uint64_t DefaultParserConfig::max_file_size_bytes() const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (max_file_size_mb > kMax / kBytesPerMebibyte) return kMax;
  return max_file_size_mb * kBytesPerMebibyte;
}

}  // namespace ovrin::code

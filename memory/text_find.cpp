#include "memory/text_find.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovrin::memory {

size_t find_in_text(std::string_view text, std::string_view needle) {
  const size_t m = needle.size();
  const size_t n = text.size();
  if (m == 0) return 0;
  if (n < m) return std::string_view::npos;
  const char* const s = text.data();
  if (m == 1) {
    const void* hit = std::memchr(s, needle[0], n);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s) : std::string_view::npos;
  }
#if defined(__SSE2__)
  // Sixteen starts at a time: those where the needle's first and last bytes both match are
  // few in text, and only they are compared whole. Every load stays inside the text: a start
  // below n - m + 1 - 15 reads at most up to byte n - 1.
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  const size_t starts = n - m + 1;
  size_t i = 0;
  for (; i + 16 <= starts; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto bit = static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit + 1, needle.data() + 1, m - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
  for (; i < starts; ++i) {
    if (s[i] == needle[0] && std::memcmp(s + i, needle.data(), m) == 0) return i;
  }
  return std::string_view::npos;
#else
  const void* hit = ::memmem(s, n, needle.data(), m);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s) : std::string_view::npos;
#endif
}

}  // namespace ovrin::memory

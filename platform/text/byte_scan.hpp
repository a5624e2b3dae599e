// Scanning text eight bytes at a time in a 64-bit word: masks with the high bit set in each
// byte that matches. Only the lowest flagged byte is exact (a borrow may flag bytes above it), so
// callers take the first match with __builtin_ctzll(mask) >> 3.
#pragma once

#include <cstdint>

namespace ovrin::text::byte_scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Bytes of w that are zero.
constexpr uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Bytes of w equal to c.
constexpr uint64_t bytes_equal(uint64_t w, unsigned char c) { return zero_bytes(w ^ (kOnes * c)); }

// Bytes of w below n, for n at most 0x80.
constexpr uint64_t bytes_below(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }

}  // namespace ovrin::text::byte_scan

/*
 * Tests sha256_hex against known digests for inputs chosen around the 64-byte block and padding
 * boundaries. The cases run from the empty string to one million bytes. Each case is checked
 * independently, so one failing input does not hide the others.
 */
#include "core/security/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrin::code {
namespace {

// The million-byte case is 15625 whole 64-byte blocks, so its padding and length fill an entire
// extra block.
TEST(Sha256, KnownDigestsAcrossPaddingBoundaries) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padded block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Streaming the input size into the failure message tells which case failed without printing a
  // million bytes.
  for (const Case& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size();
}

}  // namespace
}  // namespace ovrin::code

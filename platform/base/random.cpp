/*
 * Fills buffers from getrandom, retrying interrupted calls and resuming after partial reads, and
 * builds 64-bit values on top of that.
 */
#include "platform/base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ovrin {

void fill_random(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("ovrin: getrandom failed\n", stderr);
      std::abort();
    }
    // getrandom may return fewer bytes than asked for; move past them and request only the rest.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::uint64_t random_u64() {
  std::uint64_t v;
  fill_random(&v, sizeof v);
  return v;
}

}  // namespace ovrin

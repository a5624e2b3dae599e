// Cryptographically secure random bytes from the operating system (getrandom), for
// identifiers and unguessable file names. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovrin {

// Fills `buf` completely. The kernel source cannot fail once the system has booted; should it
// fail anyway the process aborts rather than hand out predictable bytes.
void fill_random(void* buf, std::size_t n);

std::uint64_t random_u64();

}  // namespace ovrin

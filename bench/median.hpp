// The timing every benchmark shares: the median wall time of repeated runs, in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace ovrin::bench {

// Runs `fn` once untimed when `warm` (to fill the caches), then `runs` times.
inline double median_ms(const std::function<void()>& fn, int runs, bool warm = true) {
  using Clock = std::chrono::steady_clock;
  if (warm) fn();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace ovrin::bench

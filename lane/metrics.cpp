/*
 * Keeps counters, gauges and histograms in three maps, each behind its own reader-writer lock, so
 * a writer of one kind does not block readers of another. A histogram keeps every sample and
 * recomputes all of its statistics on each record, so readers only copy the stored stats. reset
 * and snapshot take all three locks in the same order: counters, gauges, then histograms.
 */
#include "lane/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovrin::lane {

LocalMetrics::Histogram::Histogram() {
  // min starts at the largest double and max at its negative, so the first sample replaces both.
  stats.min = std::numeric_limits<double>::max();
  stats.max = -std::numeric_limits<double>::max();
}

MetricsHandle LocalMetrics::create() { return std::make_shared<LocalMetrics>(); }

rt::Task<void> LocalMetrics::increment_counter(std::string name, uint64_t value) {
  auto lock = co_await counters_mu_.write();
  counters_[std::move(name)] += value;  // wraps at 2^64
}

rt::Task<void> LocalMetrics::set_gauge(std::string name, double value) {
  auto lock = co_await gauges_mu_.write();
  gauges_[std::move(name)] = value;
}

rt::Task<void> LocalMetrics::record_histogram(std::string name, double value) {
  auto lock = co_await histograms_mu_.write();
  Histogram& h = histograms_[std::move(name)];
  h.samples.push_back(value);
  HistogramStats& s = h.stats;
  s.count += 1;
  s.sum += value;
  if (value < s.min || std::isnan(s.min)) s.min = value;
  if (value > s.max || std::isnan(s.max)) s.max = value;
  // The mean is rederived from the running sum and count on each sample.
  s.mean = s.sum / static_cast<double>(s.count);
  // Each record copies and sorts every sample so far, so its cost grows with the histogram's size.
  std::vector<double> sorted = h.samples;
  // NaN samples compare as equal to everything, so the sort stays well-defined.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return false;
    return a < b;
  });
  const std::size_t n = sorted.size();
  auto at = [&](double q) {
    // Nearest rank by floor(n × q), clamped to the last index. With n 10 and q 0.95, the index is
    // 9, the largest sample.
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(n) * q));
    return sorted[std::min(n - 1, index)];
  };
  s.p50 = at(0.5);
  s.p90 = at(0.9);
  s.p95 = at(0.95);
  s.p99 = at(0.99);
}

rt::Task<std::optional<uint64_t>> LocalMetrics::get_counter(std::string name) {
  auto lock = co_await counters_mu_.read();
  auto it = counters_.find(name);
  if (it == counters_.end()) co_return std::nullopt;
  co_return it->second;
}

rt::Task<std::optional<double>> LocalMetrics::get_gauge(std::string name) {
  auto lock = co_await gauges_mu_.read();
  auto it = gauges_.find(name);
  if (it == gauges_.end()) co_return std::nullopt;
  co_return it->second;
}

rt::Task<std::optional<HistogramStats>> LocalMetrics::get_histogram_stats(std::string name) {
  auto lock = co_await histograms_mu_.read();
  auto it = histograms_.find(name);
  if (it == histograms_.end()) co_return std::nullopt;
  co_return it->second.stats;
}

rt::Task<void> LocalMetrics::reset() {
  // The same lock order as snapshot, so the two cannot block each other in opposite orders.
  auto c = co_await counters_mu_.write();
  auto g = co_await gauges_mu_.write();
  auto h = co_await histograms_mu_.write();
  counters_.clear();
  gauges_.clear();
  histograms_.clear();
}

rt::Task<MetricsSnapshot> LocalMetrics::snapshot() {
  auto c = co_await counters_mu_.read();
  auto g = co_await gauges_mu_.read();
  auto h = co_await histograms_mu_.read();
  MetricsSnapshot out;
  out.counters = counters_;
  out.gauges = gauges_;
  // Snapshots carry each histogram's stats only, not its samples.
  for (const auto& [name, histogram] : histograms_) out.histograms.emplace(name, histogram.stats);
  co_return out;
}

std::shared_ptr<AlertManager> AlertManager::create(uint64_t first, uint64_t second) {
  auto alerts = std::make_shared<AlertManager>();
  alerts->counts_ = {first, second, true};
  const double top = std::numeric_limits<double>::max();
  // The ratio thresholds are disabled, with both set to the largest double.
  alerts->ratios_ = {top, top, false};
  return alerts;
}

}  // namespace ovrin::lane

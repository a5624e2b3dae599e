// Lane metrics: the metrics interface, its in-memory backend (counters, gauges and histograms
// that keep every sample) and the alert manager's thresholds. Each map has its own async
// read-write lock; reset and snapshot take all three in the order counters, gauges, histograms.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::lane {

// Zero-initialised, so a default value reads as a histogram with no samples. The defaulted ==
// compares all nine fields, the doubles exactly.
struct HistogramStats {
  uint64_t count = 0;
  double sum = 0, min = 0, max = 0, mean = 0;
  double p50 = 0, p90 = 0, p95 = 0, p99 = 0;
  bool operator==(const HistogramStats&) const = default;
};

// Each section is a std::map, so it iterates in name order. Two snapshots are equal only when all
// three maps hold the same names with the same values.
struct MetricsSnapshot {
  std::map<std::string, uint64_t> counters;
  std::map<std::string, double> gauges;
  std::map<std::string, HistogramStats> histograms;
  bool operator==(const MetricsSnapshot&) const = default;
};

// Every operation is a coroutine task, and each takes its name by value, so the string lives in
// the coroutine frame across any suspension. The getters return std::optional, so a name with
// nothing recorded can be told apart from a recorded zero.
class MetricsBackend {
 public:
  virtual ~MetricsBackend() = default;
  virtual rt::Task<void> increment_counter(std::string name, uint64_t value) = 0;
  virtual rt::Task<void> set_gauge(std::string name, double value) = 0;
  virtual rt::Task<void> record_histogram(std::string name, double value) = 0;
  virtual rt::Task<std::optional<uint64_t>> get_counter(std::string name) = 0;
  virtual rt::Task<std::optional<double>> get_gauge(std::string name) = 0;
  virtual rt::Task<std::optional<HistogramStats>> get_histogram_stats(std::string name) = 0;
  virtual rt::Task<void> reset() = 0;
  virtual rt::Task<MetricsSnapshot> snapshot() = 0;
};

using MetricsHandle = std::shared_ptr<MetricsBackend>;

class LocalMetrics final : public MetricsBackend {
 public:
  // Handed out as a shared MetricsHandle, so several owners can hold the same backend.
  static MetricsHandle create();

  rt::Task<void> increment_counter(std::string name, uint64_t value) override;
  rt::Task<void> set_gauge(std::string name, double value) override;
  rt::Task<void> record_histogram(std::string name, double value) override;
  rt::Task<std::optional<uint64_t>> get_counter(std::string name) override;
  rt::Task<std::optional<double>> get_gauge(std::string name) override;
  rt::Task<std::optional<HistogramStats>> get_histogram_stats(std::string name) override;
  rt::Task<void> reset() override;
  rt::Task<MetricsSnapshot> snapshot() override;

 private:
  // Holds the raw samples next to the stats computed from them.
  struct Histogram {
    std::vector<double> samples;
    HistogramStats stats;
    Histogram();
  };

  rt::AsyncRwLock counters_mu_, gauges_mu_, histograms_mu_;
  std::map<std::string, uint64_t> counters_;
  std::map<std::string, double> gauges_;
  std::map<std::string, Histogram> histograms_;
};

// Two levels and a switch; by default both levels are zero and the check is off.
struct CountThresholds {
  uint64_t first = 0, second = 0;
  bool enabled = false;
};
// Same shape as CountThresholds, but the levels are doubles.
struct RatioThresholds {
  double first = 0, second = 0;
  bool enabled = false;
};

// Held by the manager; nothing in the library evaluates it.
class AlertManager {
 public:
  // Takes two count values only; no ratio levels are passed in.
  static std::shared_ptr<AlertManager> create(uint64_t first, uint64_t second);

  // Both getters return copies, so changing the returned value never changes the manager's.
  CountThresholds count_thresholds() const { return counts_; }
  RatioThresholds ratio_thresholds() const { return ratios_; }

 private:
  CountThresholds counts_;
  RatioThresholds ratios_;
};

using AlertHandle = std::shared_ptr<AlertManager>;

}  // namespace ovrin::lane

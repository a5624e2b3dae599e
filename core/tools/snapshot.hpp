// The file snapshot store: what a file held before a write, edit or patch call changed it, per
// path in recording order, under one limit on the snapshots held over all paths (the oldest go
// first). Thread-safe: one read-write lock; histories are returned as copies.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/utc_time.hpp"

namespace ovrin::code {

struct FileSnapshot {
  std::string file_path;  // as the tool call gave it, not resolved
  std::string content;    // empty when the file did not exist yet
  std::string tool_name;
  uint64_t version = 0;  // snapshots held for this path when this one was recorded
  time::UtcTime timestamp{};

  bool operator==(const FileSnapshot&) const = default;
};

class FileSnapshotStore {
 public:
  static constexpr uint64_t kDefaultMaxSnapshots = 500;

  explicit FileSnapshotStore(uint64_t max_snapshots = kDefaultMaxSnapshots);

  // Appends a snapshot and evicts the oldest over the limit; returns the new snapshot's version
  // (also when it was itself evicted).
  uint64_t record(std::string file_path, std::string content, std::string tool_name);

  // The path's snapshots, oldest first; empty when none is held.
  std::vector<FileSnapshot> history(std::string_view file_path) const;
  // The number of snapshots held for the path.
  size_t count(std::string_view file_path) const;
  // The number of snapshots held over all paths.
  size_t total() const;

  uint64_t max_snapshots() const { return max_snapshots_; }

 private:
  void evict_locked(size_t excess);

  const uint64_t max_snapshots_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<FileSnapshot>, std::less<>> by_path_;
  size_t total_ = 0;
  time::UtcTime last_timestamp_{};
};

}  // namespace ovrin::code

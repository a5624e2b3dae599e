/*
 * Implements the snapshot store. record appends under the exclusive lock, stamps each snapshot
 * with a strictly increasing time, and, once the total passes the limit, evicts the oldest
 * snapshots across all paths. The readers take the shared lock and return copies or counts.
 */
#include "core/tools/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>

namespace ovrin::code {

FileSnapshotStore::FileSnapshotStore(uint64_t max_snapshots) : max_snapshots_(max_snapshots) {}

uint64_t FileSnapshotStore::record(std::string file_path, std::string content,
                                   std::string tool_name) {
  std::unique_lock lock(mu_);
  // Eviction orders by timestamp: keep them strictly increasing even if the wall clock steps
  // back, so a later recording never counts as older than an earlier one.
  auto now = std::chrono::time_point_cast<time::Nanos>(std::chrono::system_clock::now());
  if (total_ > 0 && now <= last_timestamp_) now = last_timestamp_ + time::Nanos(1);
  last_timestamp_ = now;

  auto it = by_path_.find(file_path);
  if (it == by_path_.end()) it = by_path_.emplace(file_path, std::vector<FileSnapshot>{}).first;
  // The version is the list length before the push. Eviction can shorten the list, so a version
  // can repeat: with limit 1, a0 gets 0, a1 gets 1 and a0 is evicted, then a2 gets 1 again.
  const uint64_t version = it->second.size();
  it->second.push_back(
      FileSnapshot{std::move(file_path), std::move(content), std::move(tool_name), version, now});
  ++total_;
  // With limit 0 this evicts the snapshot just added, yet its version is still returned.
  if (total_ > max_snapshots_) evict_locked(total_ - max_snapshots_);
  return version;
}

// Collects every held snapshot as (timestamp, path, index), sorts them by time and keeps the
// excess oldest as the ones to remove.
void FileSnapshotStore::evict_locked(size_t excess) {
  struct Entry {
    time::UtcTime timestamp;
    // Points at the map key, which stays valid here: a path's node is erased only once its list is
    // empty, and that happens only after its last gathered entry.
    const std::string* path;
    size_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(total_);
  for (const auto& [path, list] : by_path_) {
    for (size_t i = 0; i < list.size(); ++i) entries.push_back({list[i].timestamp, &path, i});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });
  entries.resize(excess);
  // Remove from the back of each list first so the gathered indexes stay valid.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Ascending by path but descending by index (a and b are swapped for the index), so removing
    // indexes 0 and 2 of one list erases 2 first and 0 stays in place.
    return std::tie(*a.path, b.index) < std::tie(*b.path, a.index);
  });
  for (const Entry& e : entries) {
    auto it = by_path_.find(*e.path);
    it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(e.index));
    --total_;
    if (it->second.empty()) by_path_.erase(it);
  }
}

std::vector<FileSnapshot> FileSnapshotStore::history(std::string_view file_path) const {
  std::shared_lock lock(mu_);
  auto it = by_path_.find(file_path);
  if (it == by_path_.end()) return {};
  return it->second;
}

size_t FileSnapshotStore::count(std::string_view file_path) const {
  std::shared_lock lock(mu_);
  auto it = by_path_.find(file_path);
  return it == by_path_.end() ? 0 : it->second.size();
}

size_t FileSnapshotStore::total() const {
  std::shared_lock lock(mu_);
  return total_;
}

}  // namespace ovrin::code

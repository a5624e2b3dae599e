// The long-term memory interface and its file implementation.
//
// FileMemoryStore keeps one pretty JSON file per item in <dir>/items and the compact index of
// every item in <dir>/index.json; the whole index lives in memory behind one async read-write
// lock, which is held only to read or change it, never across file work. Queries rank the
// index and read only the item files of the ids that survive the cut to `limit`. Every change
// writes (or removes) the item file, then changes the index, then saves the whole index; index
// saves take turns, so the last rename always holds the newest index. Files are written through
// unique temporary files, synced, 0600 in 0700 directories. Item files are read only when they
// are regular files, and links in the items directory are not followed.
//
// One store per directory per process: opening a directory that is already open answers the
// same store. Processes sharing a directory are not coordinated: each keeps its own index and
// the last save wins.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory/error.hpp"
#include "memory/memory_item.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::memory {

// The index's summary of one item.
struct IndexEntry {
  std::string id;  // file-safe
  std::string content_lower;
  std::vector<std::string> tags;
  float importance = 0.0F;
  WideUtcTime timestamp;
  MemoryType memory_type = MemoryType::Episodic;

  bool operator==(const IndexEntry&) const = default;
};

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  // Keeps the item under its file-safe id, replacing an item of that id in place.
  virtual rt::Task<Result<void, Error>> store(MemoryItem item) const = 0;
  virtual rt::Task<Result<std::optional<MemoryItem>, Error>> retrieve(std::string id) const = 0;
  // Items whose lower-cased content contains the lower-cased query; most relevant first.
  virtual rt::Task<Result<std::vector<MemoryItem>, Error>> search(std::string query,
                                                                   size_t limit) const = 0;
  // Items with at least one of the tags (exact); most relevant first.
  virtual rt::Task<Result<std::vector<MemoryItem>, Error>> search_by_tags(
      std::vector<std::string> tags, size_t limit) const = 0;
  virtual rt::Task<Result<std::vector<MemoryItem>, Error>> get_recent(size_t limit) const = 0;
  virtual rt::Task<Result<std::vector<MemoryItem>, Error>> get_important(float threshold,
                                                                          size_t limit) const = 0;
  virtual rt::Task<Result<void, Error>> remove(std::string id) const = 0;
  virtual rt::Task<Result<void, Error>> clear() const = 0;
  virtual rt::Task<Result<size_t, Error>> count() const = 0;
  // The number of memories removed.
  virtual rt::Task<Result<size_t, Error>> prune(PrunePolicy policy) const = 0;

  // search, search_by_tags and get_recent from a thread that may block and is not a runtime
  // worker (a Python thread with its interpreter lock released): same results and errors.
  virtual Result<std::vector<MemoryItem>, Error> search_blocking(std::string query,
                                                                 size_t limit) const = 0;
  virtual Result<std::vector<MemoryItem>, Error> search_by_tags_blocking(
      std::vector<std::string> tags, size_t limit) const = 0;
  virtual Result<std::vector<MemoryItem>, Error> get_recent_blocking(size_t limit) const = 0;
};

using MemoryStoreHandle = std::shared_ptr<const MemoryStore>;

class FileMemoryStore final : public MemoryStore {
 public:
  // Creates <dir>/items (and parents), removes the temporary files of index and item saves
  // cut short over a minute ago, and reads the index. An index that does not parse is
  // kept as "index.json.damaged-<unix-ns>" and replaced by its entries that read, followed by
  // the readable item files none of them names (each damage logged as a warning). Errors:
  // "Failed to create memory directory: {items}", "Failed to read memory index: {index}".
  static rt::Task<Result<std::shared_ptr<FileMemoryStore>, Error>> open(std::filesystem::path dir);
  // The same from a thread that is not a runtime worker.
  static Result<std::shared_ptr<FileMemoryStore>, Error> open_blocking(std::filesystem::path dir);

  std::filesystem::path item_path(std::string_view id) const;
  const std::filesystem::path& items_dir() const { return items_dir_; }
  const std::filesystem::path& index_path() const { return index_path_; }

  // Errors: "Failed to write memory index temp file", "Failed to rename memory index".
  rt::Task<Result<void, Error>> save_index() const;
  // A copy of the in-memory index, in index order.
  rt::Task<std::vector<IndexEntry>> index_snapshot() const;

  rt::Task<Result<void, Error>> store(MemoryItem item) const override;
  rt::Task<Result<std::optional<MemoryItem>, Error>> retrieve(std::string id) const override;
  rt::Task<Result<std::vector<MemoryItem>, Error>> search(std::string query,
                                                           size_t limit) const override;
  rt::Task<Result<std::vector<MemoryItem>, Error>> search_by_tags(std::vector<std::string> tags,
                                                                   size_t limit) const override;
  rt::Task<Result<std::vector<MemoryItem>, Error>> get_recent(size_t limit) const override;
  rt::Task<Result<std::vector<MemoryItem>, Error>> get_important(float threshold,
                                                                  size_t limit) const override;
  rt::Task<Result<void, Error>> remove(std::string id) const override;
  rt::Task<Result<void, Error>> clear() const override;
  rt::Task<Result<size_t, Error>> count() const override;
  rt::Task<Result<size_t, Error>> prune(PrunePolicy policy) const override;

  // Run wholly on the calling thread: the index under its lock (waited for through the runtime
  // only while a writer has it or waits for it), then the item files. Refused on a worker.
  Result<std::vector<MemoryItem>, Error> search_blocking(std::string query,
                                                         size_t limit) const override;
  Result<std::vector<MemoryItem>, Error> search_by_tags_blocking(std::vector<std::string> tags,
                                                                 size_t limit) const override;
  Result<std::vector<MemoryItem>, Error> get_recent_blocking(size_t limit) const override;

  FileMemoryStore(std::filesystem::path dir, std::vector<IndexEntry> index);

 private:
  enum class Order : uint8_t { Relevance, Recency, Importance };
  struct Selection;
  // A chosen item file's text; none when the file is gone.
  using ItemRead = std::optional<Result<std::string, Error>>;
  static Selection by_query(std::string query, size_t limit);
  static Selection by_tags(std::vector<std::string> tags, size_t limit);
  static Selection by_recency(size_t limit);
  // The lookups' one course: the ids chosen under the index lock, then the item files read
  // (on the blocking pool, or on the calling thread for the blocking form), then ordered.
  rt::Task<Result<std::vector<MemoryItem>, Error>> ranked(Selection selection) const;
  Result<std::vector<MemoryItem>, Error> ranked_blocking(Selection selection) const;
  // The chosen entries' ids, best first; index lock held for reading.
  std::vector<std::string> select_ids_locked(const Selection& selection) const;
  Result<rt::AsyncRwLock::ReadGuard, Error> read_index_blocking() const;
  std::vector<std::filesystem::path> item_paths(const std::vector<std::string>& ids) const;
  static std::vector<ItemRead> read_item_files(const std::vector<std::filesystem::path>& paths);
  // The readable items of `reads` (a warning for each unreadable one), in `order`.
  static std::vector<MemoryItem> items_of_reads(Order order,
                                                const std::vector<std::filesystem::path>& paths,
                                                std::vector<ItemRead> reads);
  // Called with the index lock held for writing, after any change to the index.
  void index_changed() const;
  // The entries that contain `query` (lower-cased, not empty), ascending; index lock held.
  std::vector<size_t> entries_containing(std::string_view query) const;

  std::filesystem::path items_dir_;
  std::filesystem::path index_path_;
  mutable rt::AsyncRwLock index_lock_;
  mutable std::vector<IndexEntry> index_;
  // Every entry's lower-cased content in one buffer, each followed by a NUL, so that a query is
  // one pass of a substring search; rebuilt on the first search after a change.
  mutable std::mutex text_mu_;
  mutable std::string text_;            // guarded by text_mu_
  mutable std::vector<size_t> starts_;  // guarded by text_mu_: entry i begins at starts_[i]
  mutable bool text_stale_ = true;      // guarded by text_mu_
  mutable rt::AsyncMutex save_turn_;  // index saves, in the order they read the index
};

// Orderings, highest or newest first, stable; an importance or score that is not a number
// sorts last. The entry forms keep only the first `keep`.
inline constexpr size_t kKeepAll = std::numeric_limits<size_t>::max();
void order_by_relevance(std::vector<const IndexEntry*>& entries, WideUtcTime now,
                        size_t keep = kKeepAll);
void order_by_relevance(std::vector<MemoryItem>& items, WideUtcTime now);
void order_by_importance(std::vector<const IndexEntry*>& entries, size_t keep = kKeepAll);
void order_by_importance(std::vector<MemoryItem>& items);
void order_by_recency(std::vector<const IndexEntry*>& entries, size_t keep = kKeepAll);
void order_by_recency(std::vector<MemoryItem>& items);

// The index file's text of some entries, compact.
std::string index_to_json(const std::vector<IndexEntry>& entries);
Result<std::vector<IndexEntry>, json::Error> index_from_json(std::string_view text);
// An item file's text, pretty; reading leaves content_lower empty.
std::string item_to_file_json(const MemoryItem& item);
Result<MemoryItem, json::Error> item_from_file_json(std::string_view text);

}  // namespace ovrin::memory

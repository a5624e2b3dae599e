/*
 * Keeps memories on disk as one pretty JSON file per item under `dir/items` plus a compact
 * `index.json` array of entries (id, lower-cased content, tags, importance, timestamp, type), with
 * the loaded index held in `index_`. Opening creates the directories, reads the index, and on
 * damage sets the file aside and rebuilds from the item files; each canonical directory gets one
 * shared store through a process-wide registry. Every change writes the item file first, then
 * edits `index_` under the write side of `index_lock_`, marks the search text stale and saves the
 * whole index through `save_turn_`. Lookups pick ids under the read lock, release it, read the
 * chosen files in one blocking step and rank the items again.
 */
#include "memory/memory_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "memory/text_find.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/codec_extras.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::memory {
namespace {

// The log target every warning in this file is sent under.
constexpr std::string_view kLogTarget = "ovrin_code_core::memory";
// Directories are created owner-only (rwx for the owner, nothing for group or others).
constexpr mode_t kDirMode = 0700;
// Item files and the index are written owner read/write only, through atomic_write_steps.
constexpr mode_t kFileMode = 0600;
// A younger temporary file may belong to a save still under way.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// The reading forms: the readers accept any member order, unknown members, the array form,
// and a null importance (read as 0).
struct EntryForm {
  std::string id;
  std::string content_lower;
  std::vector<std::string> tags;
  // The value member is what moves into IndexEntry; a JSON null leaves it at its default.
  json::NullAsDefault<float> importance;
  WideUtcTime timestamp;
  MemoryType memory_type = MemoryType::Episodic;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = EntryForm;
    // The member names match the keys write_entry emits, so an index this file writes reads back
    // through this record.
    return record<C>("IndexEntry", field("id", &C::id), field("content_lower", &C::content_lower),
                     field("tags", &C::tags), field("importance", &C::importance),
                     field("timestamp", &C::timestamp), field("memory_type", &C::memory_type));
  }
};

// Mirrors MemoryItem without content_lower, which the files never hold; retrieve and
// items_of_reads recompute it after reading.
struct ItemForm {
  std::string id;
  std::string content;
  WideUtcTime timestamp;
  json::NullAsDefault<float> importance;
  std::vector<std::string> tags;
  MemoryType memory_type = MemoryType::Episodic;
  std::map<std::string, std::string> metadata;
  uint32_t access_count = 0;
  std::optional<WideUtcTime> last_accessed;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = ItemForm;
    return record<C>("MemoryItem", field("id", &C::id), field("content", &C::content),
                     field("timestamp", &C::timestamp), field("importance", &C::importance),
                     field("tags", &C::tags), field("memory_type", &C::memory_type),
                     field("metadata", &C::metadata), field("access_count", &C::access_count),
                     field("last_accessed", &C::last_accessed));
  }
};

// The system clock cut to nanoseconds, the resolution UtcTime holds.
UtcTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// True when stat succeeds, which follows a link; a directory or any other kind of entry counts as
// present.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The index row of an item; content is lower-cased here so searches never lower-case at query
// time.
IndexEntry entry_of(const MemoryItem& item) {
  return {item.id, text::to_lower(item.content), item.tags, item.importance, item.timestamp,
          item.memory_type};
}

// Members go out in a fixed order with importance as a 32-bit number and the timestamp as wide RFC
// 3339, the forms EntryForm reads back.
void write_entry(json::Writer& w, const IndexEntry& e) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("content_lower");
  w.string(e.content_lower);
  w.key("tags");
  w.begin_array();
  for (const std::string& tag : e.tags) w.string(tag);
  w.end_array();
  w.key("importance");
  w.f32(e.importance);
  w.key("timestamp");
  w.string(time::format_rfc3339_wide(e.timestamp));
  w.key("memory_type");
  w.string(memory_type_name(e.memory_type));
  w.end_object();
}

// Blocking-pool steps whose task failed.
Error background_failure() { return Error::from_io(IoError::from_code(EIO, {})); }

// The text of an item file; none when there is no such file. The store writes every item file
// itself, so only a regular file is read and a link is not followed: anything else in the
// items directory was put there by someone else.
std::optional<Result<std::string, Error>> read_item_file(const std::filesystem::path& path) {
  using Read = Result<std::string, Error>;
  // follow_link false makes a link at an item's path read as a failure rather than the file it
  // points to.
  auto bytes = ovrin::fs::read_regular_file(path, {.follow_link = false});
  if (!bytes) {
    ovrin::fs::FileReadError& e = bytes.error();
    // A read that failed for a reason other than I/O (such as the path not being a regular file)
    // becomes a plain error carrying its message.
    if (e.kind != ovrin::fs::FileReadError::Kind::Io) return Read(unexpected(Error(e.message())));
    // Only not-found maps to "no file"; every other I/O error is reported.
    if (e.io.is_not_found()) return std::nullopt;
    return Read(unexpected(Error::from_io(std::move(e.io))));
  }
  // The JSON readers get text only once it is known to be valid UTF-8.
  if (!text::is_valid_utf8(*bytes)) return Read(unexpected(Error(std::string(ovrin::fs::kNotUtf8))));
  return Read(std::move(*bytes));
}

// error holds a failure to list the directory; entries then hold what was found before it.
struct Rebuilt {
  std::vector<IndexEntry> entries;
  std::optional<IoError> error;
  std::vector<std::string> notes;  // what was damaged, for the warnings
};

// The index from every readable item file, oldest first, ties by id.
Rebuilt rebuild_from_items(const std::filesystem::path& items_dir) {
  Rebuilt out;
  std::error_code ec;
  std::vector<std::pair<WideUtcTime, IndexEntry>> found;
  // The loop ends on the first listing error, which stays in ec and is reported below.
  for (std::filesystem::directory_iterator it(items_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Files without the .json extension are not treated as items.
    if (ovrin::fs::file_extension(name) != "json") continue;
    auto read = read_item_file(it->path());
    // Missing, unreadable and non-UTF-8 files are skipped without a note.
    if (!read || !*read) continue;
    // The entry takes its id from inside the file, not from the file name.
    auto item = item_from_file_json(**read);
    if (!item) continue;
    found.emplace_back(item->timestamp, entry_of(*item));
  }
  // The entries found so far are still sorted and returned, but open treats this error as fatal.
  if (ec) out.error = IoError::from_code(ec.value(), items_dir.string());
  // Directory order is unspecified, so id breaks timestamp ties: two items stamped alike with ids
  // "b" and "a" come out "a", "b".
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  out.entries.reserve(found.size());
  for (auto& f : found) out.entries.push_back(std::move(f.second));
  return out;
}

// Moves out of the form; importance comes from its value member, so a null reads as the default.
IndexEntry entry_of_form(EntryForm&& f) {
  return {std::move(f.id), std::move(f.content_lower), std::move(f.tags), f.importance.value,
          f.timestamp, f.memory_type};
}

// The entries of an index text read one by one: those that read, in file order, and a note for
// each that does not. Fails only when the text is no JSON array.
Result<std::vector<IndexEntry>, json::Error> read_entries(std::string_view text,
                                                          std::vector<std::string>& notes) {
  json::Reader in(text);
  // Anything but an array fails at once with the reader's invalid-type error, before any entry is
  // looked at.
  if (in.peek() != '[') {
    (void)in.fail_invalid_type("a sequence");
    return unexpected(in.take_error());
  }
  if (!in.begin_array()) return unexpected(in.take_error());
  std::vector<IndexEntry> out;
  // position counts every element, readable or not, so the note numbers are the entries' places in
  // the array from 0.
  for (size_t position = 0; in.next_element(); ++position) {
    (void)in.peek();
    const size_t start = in.offset();
    // A value that cannot even be skipped means the array itself is broken, and the whole read
    // fails.
    if (!in.skip_value()) return unexpected(in.take_error());
    // Each element is decoded alone from its own slice of text, so a bad entry fails only itself.
    auto form = json::from_str<EntryForm>(text.substr(start, in.offset() - start));
    if (form) {
      out.push_back(entry_of_form(std::move(*form)));
    } else {
      notes.push_back("entry " + std::to_string(position) + " is unreadable: " +
                      form.error().to_string());
    }
  }
  // Trailing bytes or a reader error after the last element fail the whole read.
  if (in.failed() || !in.finish()) return unexpected(in.take_error());
  return out;
}

// A damaged index, set aside as `kept`, and what it still gives: the entries that read, in
// their order, then every readable item file that none of them names, oldest first. So one
// unreadable entry costs nothing but its place, and the damage of the whole file only the
// order.
Rebuilt recover_index(const std::string& text, const std::filesystem::path& index_path,
                      const std::filesystem::path& kept, const std::filesystem::path& items) {
  std::error_code ec;
  // The damaged file is moved aside before anything is read from it; if that fails nothing is
  // recovered and the error is returned alone.
  std::filesystem::rename(index_path, kept, ec);
  if (ec) {
    Rebuilt failed;
    failed.error = IoError::from_code(ec.value(), index_path.string());
    return failed;
  }
  std::vector<std::string> notes;
  std::vector<IndexEntry> entries;
  // A text that is no array leaves entries empty, so every item comes from the item files.
  if (auto read = read_entries(text, notes)) {
    entries = std::move(*read);
  } else {
    notes.push_back("not an array of entries: " + read.error().to_string());
  }
  Rebuilt out = rebuild_from_items(items);
  // Ids the readable entries already name; the item file of such an id adds nothing.
  std::set<std::string> named;
  for (const IndexEntry& e : entries) named.insert(e.id);
  size_t from_items = 0;
  // Unnamed items go after the read entries in the oldest-first order of the rebuild: with
  // readable entries a, c and item files a, b, c, d the result is a, c, b, d.
  for (IndexEntry& e : out.entries) {
    if (named.contains(e.id)) continue;
    entries.push_back(std::move(e));
    ++from_items;
  }
  // out keeps any listing error from rebuild_from_items; only the entries are replaced.
  out.entries = std::move(entries);
  // Entries read is the total less those taken from item files.
  notes.push_back("kept as " + kept.string() + "; " + std::to_string(out.entries.size() - from_items) +
                  " entries read, " + std::to_string(from_items) + " taken from item files");
  out.notes = std::move(notes);
  return out;
}

// The process's open stores, by canonical directory.
std::mutex& registry_mutex() {
  // Guards the registry map; held only for a lookup or an insert.
  static std::mutex mu;
  return mu;
}
std::map<std::filesystem::path, std::weak_ptr<FileMemoryStore>>& registry() {
  // Weak pointers let a store go away once its last user drops it; the expired slot stays in the
  // map and is filled again by the next register_store.
  static std::map<std::filesystem::path, std::weak_ptr<FileMemoryStore>> stores;
  return stores;
}

// Null both when the directory was never registered and when its store has since been destroyed.
std::shared_ptr<FileMemoryStore> registered(const std::filesystem::path& key) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(key);
  if (it == registry().end()) return nullptr;
  return it->second.lock();
}

// Registers `store` unless another opening got there first; answers the one to use.
std::shared_ptr<FileMemoryStore> register_store(const std::filesystem::path& key,
                                                std::shared_ptr<FileMemoryStore> store) {
  std::lock_guard lock(registry_mutex());
  // operator[] makes an empty slot on first use, which lock() then reports as empty.
  auto& slot = registry()[key];
  // Another open of the same directory finished first: its store wins and the one passed in is
  // dropped.
  if (auto existing = slot.lock()) return existing;
  slot = store;
  return store;
}

// NaN maps to -inf so a NaN importance sorts last and never breaks the strict ordering.
template <class T>
float importance_key(const T& e) {
  return std::isnan(e.importance) ? -std::numeric_limits<float>::infinity() : e.importance;
}

// A stable sort by a key computed once per element, highest first, keeping the first `keep`.
// The key functions map NaN to -inf, so keys are ordered; ties broken by position make the
// order total, and a partial sort then gives exactly the first `keep` of the stable sort.
template <class T, class KeyFn>
void sort_desc(std::vector<T>& list, KeyFn key, size_t keep = kKeepAll) {
  // keep larger than the list means the whole list, sorted.
  keep = std::min(keep, list.size());
  // Nothing to order; the trim still applies, so keep 0 empties a one-element list.
  if (list.size() < 2) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
    return;
  }
  using K = decltype(key(list[0]));
  // Each key is computed once and paired with the element's original position.
  std::vector<std::pair<K, size_t>> keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keys.emplace_back(key(list[i]), i);
  // Larger key first, then earlier position, which makes the sort stable; only > is used, so the
  // key type needs no other comparison.
  auto before = [](const std::pair<K, size_t>& a, const std::pair<K, size_t>& b) {
    if (a.first > b.first) return true;
    if (b.first > a.first) return false;
    return a.second < b.second;
  };
  const auto cut = keys.begin() + static_cast<std::ptrdiff_t>(keep);
  // Keeping fewer than all needs only the best keep keys in order: from five elements with keep 2,
  // the two highest come out sorted and the other three are dropped unsorted.
  if (keep < keys.size()) {
    std::partial_sort(keys.begin(), cut, keys.end(), before);
  } else {
    std::sort(keys.begin(), keys.end(), before);
  }
  std::vector<T> sorted;
  sorted.reserve(keep);
  // Only the chosen elements are moved into the result, in key order; the rest of the list is
  // discarded.
  for (auto k = keys.begin(); k != cut; ++k) sorted.push_back(std::move(list[k->second]));
  list = std::move(sorted);
}

// The default weighting is used; a NaN score (for example from a NaN importance) ranks last.
float score_key(float importance, WideUtcTime timestamp, WideUtcTime now) {
  const float s = relevance_at(importance, timestamp, now);
  return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s;
}

// Writes `text` to `path` through atomic write on the blocking pool; a failure before the rename
// is `write_text`, the rename `rename_text`. Once renamed the text is saved: a directory that
// will not sync is only warned about.
rt::Task<Result<void, Error>> write_atomically(std::filesystem::path path, std::string text,
                                               std::string write_text, std::string rename_text) {
  // The path is copied and the text moved into the job, so the blocking task owns both.
  auto job = [path, text = std::move(text)] {
    return ovrin::fs::atomic_write_steps(path, text, kFileMode);
  };
  auto written = co_await rt::spawn_blocking(std::move(job));
  // The blocking task itself did not run to completion: reported as a write failure with EIO.
  if (!written) co_return unexpected(Error(std::move(write_text), IoError::from_code(EIO)));
  if (!*written) {
    ovrin::fs::WriteFailure failure = std::move(*written).error();
    // Any step before the rename leaves the old file in place and reports write_text; only a
    // failed rename reports rename_text.
    switch (failure.step) {
      case ovrin::fs::WriteStep::Create:
      case ovrin::fs::WriteStep::Write:
      case ovrin::fs::WriteStep::Sync:
        co_return unexpected(Error(std::move(write_text), std::move(failure.error)));
      case ovrin::fs::WriteStep::Rename:
        co_return unexpected(Error(std::move(rename_text), std::move(failure.error)));
    }
  }
  // directory_sync holds the failure to sync the directory; the file is already in place, so this
  // is only a warning and the call succeeds.
  if (const auto& unsynced = (*written)->directory_sync) {
    OVRIN_WARN(kLogTarget, "{}", ovrin::fs::unsynced_warning(path, *unsynced));
  }
  co_return Result<void, Error>{};
}

}  // namespace

// Highest relevance at now first, trimmed to keep; used on candidates while the index lock is
// held.
void order_by_relevance(std::vector<const IndexEntry*>& entries, WideUtcTime now, size_t keep) {
  sort_desc(entries, [now](const IndexEntry* e) { return score_key(e->importance, e->timestamp, now); }, keep);
}
// The full list is reordered with no trimming; used on items after they are read from their files.
void order_by_relevance(std::vector<MemoryItem>& items, WideUtcTime now) {
  sort_desc(items, [now](const MemoryItem& e) { return score_key(e.importance, e.timestamp, now); });
}
void order_by_importance(std::vector<const IndexEntry*>& entries, size_t keep) {
  sort_desc(entries, [](const IndexEntry* e) { return importance_key(*e); }, keep);
}
void order_by_importance(std::vector<MemoryItem>& items) {
  sort_desc(items, [](const MemoryItem& e) { return importance_key(e); });
}
// Newest timestamp first.
void order_by_recency(std::vector<const IndexEntry*>& entries, size_t keep) {
  sort_desc(entries, [](const IndexEntry* e) { return e->timestamp; }, keep);
}
void order_by_recency(std::vector<MemoryItem>& items) {
  sort_desc(items, [](const MemoryItem& e) { return e.timestamp; });
}

// One compact array in index order, the form open reads back with index_from_json.
std::string index_to_json(const std::vector<IndexEntry>& entries) {
  json::Writer w(json::Layout::Compact);
  w.begin_array();
  for (const IndexEntry& e : entries) write_entry(w, e);
  w.end_array();
  return std::move(w).take();
}

// Strict: any entry that does not read fails the whole index, which open then treats as damage and
// recovers entry by entry.
Result<std::vector<IndexEntry>, json::Error> index_from_json(std::string_view text) {
  auto forms = json::from_str<std::vector<EntryForm>>(text);
  if (!forms) return unexpected(std::move(forms).error());
  std::vector<IndexEntry> out;
  out.reserve(forms->size());
  for (EntryForm& f : *forms) out.push_back(entry_of_form(std::move(f)));
  return out;
}

// Item files are written pretty-printed, unlike the compact index.
std::string item_to_file_json(const MemoryItem& item) {
  json::Writer w(json::Layout::Pretty);
  write_item(w, item);
  return std::move(w).take();
}

// content_lower stays empty here; callers that hand items on fill it in.
Result<MemoryItem, json::Error> item_from_file_json(std::string_view text) {
  auto form = json::from_str<ItemForm>(text);
  if (!form) return unexpected(std::move(form).error());
  MemoryItem item;
  item.id = std::move(form->id);
  item.content = std::move(form->content);
  item.timestamp = form->timestamp;
  item.importance = form->importance.value;
  item.tags = std::move(form->tags);
  item.memory_type = form->memory_type;
  item.metadata = std::move(form->metadata);
  item.access_count = form->access_count;
  item.last_accessed = form->last_accessed;
  return item;
}

// Takes an already loaded index and touches no files; open is what reads or recovers it.
FileMemoryStore::FileMemoryStore(std::filesystem::path dir, std::vector<IndexEntry> index)
    : items_dir_(dir / "items"), index_path_(dir / "index.json"), index_(std::move(index)) {}

// The id is sanitized, so any id maps to a file inside items_dir_.
std::filesystem::path FileMemoryStore::item_path(std::string_view id) const {
  return items_dir_ / (sanitize_id(id) + ".json");
}

rt::Task<Result<std::shared_ptr<FileMemoryStore>, Error>> FileMemoryStore::open(
    std::filesystem::path dir) {
  const std::filesystem::path items = dir / "items";
  const std::filesystem::path index_path = dir / "index.json";
  // Runs on the blocking pool: creates the items directory and finds the registry key.
  auto made_job = [dir, items]() -> Result<std::filesystem::path, IoError> {
    OVRIN_TRY(ovrin::fs::ensure_dir(items, kDirMode));
    std::error_code ec;
    // canonical resolves links and relative parts, so two spellings of one directory share a
    // store; when it fails the absolute path is the key instead.
    std::filesystem::path key = std::filesystem::canonical(dir, ec);
    if (ec) key = std::filesystem::absolute(dir);
    return key;
  };
  // A missing result means the blocking task did not complete.
  auto made = co_await rt::spawn_blocking(std::move(made_job));
  if (!made) co_return unexpected(Error("Failed to create memory directory: " + items.string(), IoError::from_code(EIO)));
  if (!*made) {
    co_return unexpected(
        Error("Failed to create memory directory: " + items.string(), std::move(*made).error()));
  }
  const std::filesystem::path key = std::move(**made);
  // An open store for the same directory is reused without reading the index again.
  if (auto existing = registered(key)) co_return existing;

  // The index's bytes, or none when there is no index yet.
  auto read_job = [dir, items,
                   index_path]() -> Result<std::optional<std::string>, ovrin::fs::FileReadError> {
    // What saves cut short by a killed process left behind: an index copy can be megabytes.
    (void)ovrin::fs::remove_stale_temporaries_of(dir, "index.json", kStaleTemporaryAge);
    (void)ovrin::fs::remove_stale_temporaries(items, ".json", kStaleTemporaryAge);
    // Only a regular file: a FIFO in its place would hang the opening.
    auto bytes = ovrin::fs::read_regular_file(index_path);
    // A read failure other than the absent cases below fails the open.
    if (!bytes) {
      const ovrin::fs::FileReadError& e = bytes.error();
      // No index yet: whatever keeps the name from leading to a file.
      const bool absent = e.kind == ovrin::fs::FileReadError::Kind::Io &&
                          (e.io.is_not_found() || e.io.code == ELOOP || e.io.code == ENOTDIR);
      // An index that does not exist yet starts an empty store, not a failure.
      if (absent) return std::nullopt;
      return unexpected(std::move(bytes).error());
    }
    return std::optional<std::string>(std::move(*bytes));
  };
  auto read = co_await rt::spawn_blocking(std::move(read_job));
  const std::string failed = "Failed to read memory index: " + index_path.string();
  if (!read) co_return unexpected(Error(failed, IoError::from_code(EIO)));
  if (!*read) {
    ovrin::fs::FileReadError& e = read->error();
    // I/O failures keep their error; any other kind becomes a refusal with the reader's message.
    if (e.kind == ovrin::fs::FileReadError::Kind::Io) co_return unexpected(Error(failed, std::move(e.io)));
    co_return unexpected(Error(failed, Error::Refusal{e.message()}));
  }
  std::optional<std::string> contents = std::move(**read);
  std::vector<IndexEntry> index;
  if (contents) {
    // Bytes that are not UTF-8 fail the open outright; recovery is only tried on text that does
    // not parse.
    if (!text::is_valid_utf8(*contents)) {
      co_return unexpected(Error(failed + ": " + std::string(ovrin::fs::kNotUtf8)));
    }
    auto parsed = index_from_json(*contents);
    if (parsed) {
      index = std::move(*parsed);
    } else {
      // Keep the damaged bytes for whoever wants them, and recover what the file and the item
      // files still hold.
      const std::filesystem::path kept =
          index_path.string() + ".damaged-" + std::to_string(time::unix_nanos(now_utc()));
      // The text is moved into the job, which renames the file aside and rebuilds on the blocking
      // pool.
      auto rebuild_job = [text = std::move(*contents), index_path, kept, items] {
        return recover_index(text, index_path, kept, items);
      };
      // A failed blocking task fails the open before anything is registered.
      auto rebuilt = co_await rt::spawn_blocking(std::move(rebuild_job));
      if (!rebuilt) co_return unexpected(Error(failed, IoError::from_code(EIO)));
      // Either the rename or the listing of item files failed.
      if (rebuilt->error) {
        co_return unexpected(Error(failed, std::move(*rebuilt->error)));
      }
      // Each note (unreadable entries, where the file was kept, the counts) goes to the log, one
      // warning each.
      for (const std::string& note : rebuilt->notes) {
        OVRIN_WARN(kLogTarget, "damaged memory index {}: {}", index_path.string(), note);
      }
      // The recovered entries become the store's index directly.
      auto store = std::make_shared<FileMemoryStore>(dir, std::move(rebuilt->entries));
      // The recovered index is written out at once, since the damaged file has been moved away; a
      // failed save fails the open and nothing is registered.
      if (auto saved = co_await store->save_index(); !saved) co_return unexpected(std::move(saved).error());
      // If another open registered the directory meanwhile, that store is returned and this one is
      // dropped.
      co_return register_store(key, std::move(store));
    }
  }
  // The normal path: the parsed index, or an empty one when there was no file.
  co_return register_store(key, std::make_shared<FileMemoryStore>(dir, std::move(index)));
}

Result<std::shared_ptr<FileMemoryStore>, Error> FileMemoryStore::open_blocking(
    std::filesystem::path dir) {
  const std::filesystem::path items = dir / "items";
  // block_on drives the whole async open on this thread.
  auto opened = rt::block_on(open(std::move(dir)));
  // Opening that could not run fails as its first step does when its blocking task fails.
  if (!opened) {
    // Opening that could not run fails as its first step does when its blocking task fails.
    return unexpected(Error("Failed to create memory directory: " + items.string(), IoError::from_code(EIO)));
  }
  return std::move(*opened);
}

// A copy of the index taken under the read lock, so later changes do not touch it.
rt::Task<std::vector<IndexEntry>> FileMemoryStore::index_snapshot() const {
  auto guard = co_await index_lock_.read();
  co_return index_;
}

rt::Task<Result<void, Error>> FileMemoryStore::save_index() const {
  // save_turn_ makes saves run one at a time, each taking its text only after the previous save
  // finished, so the file last written holds the latest index.
  auto turn = co_await save_turn_.lock();
  std::string text;
  {
    // The read lock covers only the serializing; it is released before the disk write so lookups
    // and edits go on meanwhile.
    auto guard = co_await index_lock_.read();
    text.reserve(128);
    text = index_to_json(index_);
  }
  std::string write_text = "Failed to write memory index temp file";
  std::string rename_text = "Failed to rename memory index";
  co_return co_await write_atomically(index_path_, std::move(text), std::move(write_text),
                                      std::move(rename_text));
}

rt::Task<Result<void, Error>> FileMemoryStore::store(MemoryItem item) const {
  // The id is sanitized before anything is written, so the stored id and the file name stem agree.
  item.id = sanitize_id(item.id);
  std::string text = item_to_file_json(item);
  std::filesystem::path path = items_dir_ / (item.id + ".json");
  std::string write_text = "Failed to write memory item: " + item.id;
  std::string rename_text = "Failed to rename memory item: " + item.id;
  // The item file is written first; if that fails, the index is left untouched.
  Result<void, Error> written = co_await write_atomically(
      std::move(path), std::move(text), std::move(write_text), std::move(rename_text));
  if (!written) co_return written;
  IndexEntry entry = entry_of(item);
  {
    auto guard = co_await index_lock_.write();
    // A repeated id replaces its entry in place, keeping its position; a new id is appended.
    auto it = std::find_if(index_.begin(), index_.end(),
                           [&](const IndexEntry& e) { return e.id == entry.id; });
    if (it != index_.end()) {
      *it = std::move(entry);
    } else {
      index_.push_back(std::move(entry));
    }
    // Marked stale while the write lock is still held, so no reader can see the new index with the
    // old search text.
    index_changed();
  }
  // A failed save here leaves the item file and the in-memory entry in place; only index.json lags
  // until the next save.
  co_return co_await save_index();
}

rt::Task<Result<std::optional<MemoryItem>, Error>> FileMemoryStore::retrieve(std::string id) const {
  // item_path sanitizes the id the same way store did.
  const std::filesystem::path path = item_path(id);
  auto job = [path] { return read_item_file(path); };
  auto read = co_await rt::spawn_blocking(std::move(job));
  // The blocking task did not complete.
  if (!read) co_return unexpected(background_failure());
  // No item file: an empty result, not an error.
  if (!*read) co_return std::optional<MemoryItem>{};
  // The file exists but could not be read or was not valid UTF-8.
  if (!**read) co_return unexpected(std::move(**read).error());
  auto item = item_from_file_json(***read);
  if (!item) co_return unexpected(Error::from_json(std::move(item).error()));
  // Files never hold content_lower, so it is rebuilt for the caller.
  item->content_lower = text::to_lower(item->content);
  co_return std::optional<MemoryItem>(std::move(*item));
}

// What a lookup wants: the order, how many, and which filters apply.
struct FileMemoryStore::Selection {
  Order order = Order::Relevance;
  // 0 returns nothing without touching the index or the files.
  size_t limit = 0;
  std::optional<std::string> query;  // lower-cased; empty matches every entry
  // An entry passes when any of its tags is among these.
  std::optional<std::vector<std::string>> tags;
  // An entry passes when its importance is at least this; a NaN importance never passes.
  std::optional<float> threshold;
};

// Marks the concatenated search text for rebuilding on the next search; called after every change
// to index_.
void FileMemoryStore::index_changed() const {
  std::lock_guard lock(text_mu_);
  text_stale_ = true;
}

// Callers hold index_lock_ for reading; the indices returned are positions in index_, ascending,
// each at most once.
std::vector<size_t> FileMemoryStore::entries_containing(std::string_view query) const {
  std::vector<size_t> found;
  // A query holding NUL could match across the separators of the joined text, so each entry is
  // searched on its own.
  if (query.find('\0') != std::string_view::npos) {
    // The separator itself: entry by entry.
    for (size_t i = 0; i < index_.size(); ++i) {
      if (index_[i].content_lower.find(query) != std::string::npos) found.push_back(i);
    }
    return found;
  }
  // Several readers may share the index read lock, so the cache has its own mutex: one rebuilds
  // it, the rest wait and then reuse it.
  std::lock_guard lock(text_mu_);
  if (text_stale_) {
    // Each entry adds its content plus one NUL separator.
    size_t total = 0;
    for (const IndexEntry& e : index_) total += e.content_lower.size() + 1;
    text_.clear();
    text_.reserve(total);
    starts_.clear();
    starts_.reserve(index_.size());
    for (const IndexEntry& e : index_) {
      // starts_ keeps each entry's offset: entries "ab" and "c" give text "ab\0c\0" and starts 0
      // and 3.
      starts_.push_back(text_.size());
      text_ += e.content_lower;
      text_.push_back('\0');
    }
    text_stale_ = false;
  }
  // A match cannot cross a NUL the query lacks, so each lies inside one entry; after a match
  // the search goes on at the next entry.
  const std::string_view text = text_;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t offset = find_in_text(text.substr(pos), query);
    if (offset == std::string_view::npos) break;
    const size_t at = pos + offset;
    // The entry is the last one starting at or before the match: with starts 0 and 3, a match at 3
    // gives upper_bound index 2, so entry 1; at 1, index 1, so entry 0.
    const size_t entry =
        static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin()) - 1;
    found.push_back(entry);
    // Searching goes on from the next entry's start, so an entry with several matches is listed
    // once.
    pos = entry + 1 < starts_.size() ? starts_[entry + 1] : text_.size();
  }
  return found;
}

// Callers hold index_lock_ for reading: the candidates point into index_.
std::vector<std::string> FileMemoryStore::select_ids_locked(const Selection& selection) const {
  // One clock reading, so every entry is scored at the same instant.
  const UtcTime now = now_utc();
  std::vector<const IndexEntry*> candidates;
  auto keep = [&](const IndexEntry& e) {
    if (selection.tags) {
      const auto& wanted = *selection.tags;
      bool any = std::any_of(e.tags.begin(), e.tags.end(), [&](const std::string& t) {
        return std::find(wanted.begin(), wanted.end(), t) != wanted.end();
      });
      if (!any) return;
    }
    // Written as a negation so a NaN importance is dropped rather than kept.
    if (selection.threshold && !(e.importance >= *selection.threshold)) return;
    candidates.push_back(&e);
  };
  // An empty query behaves like no query and considers every entry.
  if (selection.query && !selection.query->empty()) {
    for (size_t i : entries_containing(*selection.query)) keep(index_[i]);
  } else {
    for (const IndexEntry& e : index_) keep(e);
  }
  switch (selection.order) {
    // The limit is passed as keep, so only the best limit candidates are fully ordered.
    case Order::Relevance: order_by_relevance(candidates, now, selection.limit); break;
    case Order::Recency: order_by_recency(candidates, selection.limit); break;
    case Order::Importance: order_by_importance(candidates, selection.limit); break;
  }
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const IndexEntry* e : candidates) ids.push_back(e->id);
  return ids;
}

std::vector<std::filesystem::path> FileMemoryStore::item_paths(
    const std::vector<std::string>& ids) const {
  std::vector<std::filesystem::path> paths;
  paths.reserve(ids.size());
  for (const std::string& id : ids) paths.push_back(item_path(id));
  return paths;
}

// Static and working only on paths, so it can run on the blocking pool without the index lock.
std::vector<FileMemoryStore::ItemRead> FileMemoryStore::read_item_files(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<ItemRead> out;
  out.reserve(paths.size());
  // One result per path, in the same order, so reads line up with paths by position.
  for (const auto& path : paths) out.push_back(read_item_file(path));
  return out;
}

std::vector<MemoryItem> FileMemoryStore::items_of_reads(
    Order order, const std::vector<std::filesystem::path>& paths, std::vector<ItemRead> reads) {
  std::vector<MemoryItem> items;
  items.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    ItemRead& read = reads[i];
    // No file at the path: skipped without a warning.
    if (!read) continue;  // removed meanwhile, or by hand
    std::optional<Error> failure;
    if (!*read) {
      failure = std::move(*read).error();
    } else if (auto item = item_from_file_json(**read)) {
      item->content_lower = text::to_lower(item->content);
      items.push_back(std::move(*item));
    } else {
      failure = Error::from_json(std::move(item).error());
    }
    if (failure) {
      // One unreadable file must not hide every other memory.
      OVRIN_WARN(kLogTarget, "skipping unreadable memory item {}: {}", paths[i].string(),
                 failure->chain());
    }
  }
  // Ranked again from what the files now hold, which may differ from the index entries that chose
  // them; relevance is scored at a fresh now.
  switch (order) {
    case Order::Relevance: order_by_relevance(items, now_utc()); break;
    case Order::Recency: order_by_recency(items); break;
    case Order::Importance: order_by_importance(items); break;
  }
  return items;
}

rt::Task<Result<std::vector<MemoryItem>, Error>> FileMemoryStore::ranked(Selection selection) const {
  // A limit of 0 answers without locking or reading.
  if (selection.limit == 0) co_return std::vector<MemoryItem>{};
  std::vector<std::string> ids;
  {
    // The lock is held only while choosing ids; a store or remove may run before the files are
    // read, which is why items_of_reads tolerates missing files.
    auto guard = co_await index_lock_.read();
    ids = select_ids_locked(selection);
  }
  // Nothing to read: no trip to the blocking pool.
  if (ids.empty()) co_return std::vector<MemoryItem>{};
  const std::vector<std::filesystem::path> paths = item_paths(ids);
  // The chosen files are read in one trip to the blocking pool: file reads never run on a
  // runtime worker.
  auto job = [paths] { return read_item_files(paths); };
  auto reads = co_await rt::spawn_blocking(std::move(job));
  if (!reads) co_return unexpected(background_failure());
  co_return items_of_reads(selection.order, paths, std::move(*reads));
}

Result<rt::AsyncRwLock::ReadGuard, Error> FileMemoryStore::read_index_blocking() const {
  // The read side is free: taken without blocking.
  if (auto guard = index_lock_.try_read()) return std::move(*guard);
  // A writer has the lock or waits for it: queue behind it like any reader.
  auto waited = rt::block_on(index_lock_.read());
  // The wait could not be driven to its end.
  if (!waited) return unexpected(background_failure());
  return std::move(*waited);
}

Result<std::vector<MemoryItem>, Error> FileMemoryStore::ranked_blocking(Selection selection) const {
  // block_on on a runtime worker would hold that worker while it waits, so the call is refused
  // there.
  if (rt::current_thread_role() == rt::ThreadRole::worker) {
    return unexpected(Error("Blocking memory lookup refused on a runtime worker"));
  }
  // Same short-circuit as ranked: a limit of 0 locks and reads nothing.
  if (selection.limit == 0) return std::vector<MemoryItem>{};
  std::vector<std::string> ids;
  {
    auto guard = read_index_blocking();
    if (!guard) return unexpected(std::move(guard).error());
    ids = select_ids_locked(selection);
  }
  if (ids.empty()) return std::vector<MemoryItem>{};
  const std::vector<std::filesystem::path> paths = item_paths(ids);
  // The files are read on the calling thread, which is known not to be a runtime worker.
  return items_of_reads(selection.order, paths, read_item_files(paths));
}

FileMemoryStore::Selection FileMemoryStore::by_query(std::string query, size_t limit) {
  Selection s;
  s.order = Order::Relevance;
  s.limit = limit;
  // Lower-cased so it can match content_lower.
  s.query = text::to_lower(query);
  return s;
}

FileMemoryStore::Selection FileMemoryStore::by_tags(std::vector<std::string> tags, size_t limit) {
  Selection s;
  s.order = Order::Relevance;
  // An empty tag list could match no entry, so the limit becomes 0 and the lookup returns at once.
  s.limit = tags.empty() ? 0 : limit;
  s.tags = std::move(tags);
  return s;
}

FileMemoryStore::Selection FileMemoryStore::by_recency(size_t limit) {
  Selection s;
  // No filters: every entry, newest first.
  s.order = Order::Recency;
  s.limit = limit;
  return s;
}

rt::Task<Result<std::vector<MemoryItem>, Error>> FileMemoryStore::search(std::string query,
                                                                           size_t limit) const {
  co_return co_await ranked(by_query(std::move(query), limit));
}

rt::Task<Result<std::vector<MemoryItem>, Error>> FileMemoryStore::search_by_tags(
    std::vector<std::string> tags, size_t limit) const {
  co_return co_await ranked(by_tags(std::move(tags), limit));
}

rt::Task<Result<std::vector<MemoryItem>, Error>> FileMemoryStore::get_recent(size_t limit) const {
  co_return co_await ranked(by_recency(limit));
}

rt::Task<Result<std::vector<MemoryItem>, Error>> FileMemoryStore::get_important(
    float threshold, size_t limit) const {
  Selection s;
  s.order = Order::Importance;
  // A NaN threshold would pass no entry, so the lookup is cut short with a limit of 0.
  s.limit = std::isnan(threshold) ? 0 : limit;
  s.threshold = threshold;
  co_return co_await ranked(std::move(s));
}

Result<std::vector<MemoryItem>, Error> FileMemoryStore::search_blocking(std::string query,
                                                                        size_t limit) const {
  return ranked_blocking(by_query(std::move(query), limit));
}

Result<std::vector<MemoryItem>, Error> FileMemoryStore::search_by_tags_blocking(
    std::vector<std::string> tags, size_t limit) const {
  return ranked_blocking(by_tags(std::move(tags), limit));
}

Result<std::vector<MemoryItem>, Error> FileMemoryStore::get_recent_blocking(size_t limit) const {
  return ranked_blocking(by_recency(limit));
}

rt::Task<Result<void, Error>> FileMemoryStore::remove(std::string id) const {
  // Sanitized like store, so the same raw id reaches the same file and entry.
  const std::string safe = sanitize_id(id);
  const std::filesystem::path path = items_dir_ / (safe + ".json");
  // A missing file is not an error: the index entry is still dropped and the index saved.
  if (entry_exists(path)) {
    auto job = [path]() -> Result<void, IoError> {
      // Any unlink failure, including a path that is a directory, is reported with the path.
      if (::unlink(path.c_str()) != 0) return unexpected(IoError::last(path.string()));
      return {};
    };
    auto removed = co_await rt::spawn_blocking(std::move(job));
    if (!removed) co_return unexpected(background_failure());
    if (!*removed) co_return unexpected(Error::from_io(std::move(*removed).error()));
  }
  {
    auto guard = co_await index_lock_.write();
    // Erases every entry with that id.
    std::erase_if(index_, [&](const IndexEntry& e) { return e.id == safe; });
    index_changed();
  }
  // The index is saved even when no entry matched.
  co_return co_await save_index();
}

rt::Task<Result<void, Error>> FileMemoryStore::clear() const {
  auto job = [dir = items_dir_]() -> Result<void, IoError> {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return unexpected(IoError::from_code(ec.value(), dir.string()));
    // A listing error ends the loop; files already unlinked stay gone.
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // Only .json files are removed; anything else in the directory is left.
      if (ovrin::fs::file_extension(it->path().filename().string()) != "json") continue;
      ::unlink(it->path().c_str());  // a file that will not go is left; the listing goes on
    }
    // A listing error is reported before the index is touched, so the in-memory index is cleared
    // only after a full listing.
    if (ec) return unexpected(IoError::from_code(ec.value(), dir.string()));
    return {};
  };
  auto cleared = co_await rt::spawn_blocking(std::move(job));
  if (!cleared) co_return unexpected(background_failure());
  if (!*cleared) co_return unexpected(Error::from_io(std::move(*cleared).error()));
  {
    auto guard = co_await index_lock_.write();
    index_.clear();
    index_changed();
  }
  // An empty array is written as the new index.
  co_return co_await save_index();
}

rt::Task<Result<size_t, Error>> FileMemoryStore::count() const {
  auto guard = co_await index_lock_.read();
  co_return index_.size();
}

rt::Task<Result<size_t, Error>> FileMemoryStore::prune(PrunePolicy policy) const {
  const WideUtcTime now = now_utc();
  // The cutoff is now minus max_age_days whole days: 90 days is 7,776,000 seconds back.
  const WideUtcTime cutoff =
      time::plus_seconds(now, -static_cast<int64_t>(policy.max_age_days) * 86400);
  std::vector<std::string> old_ids;
  {
    auto guard = co_await index_lock_.read();
    for (const IndexEntry& e : index_) {
      // Both must hold: older than the cutoff and below the importance to keep; a NaN importance
      // is never below, so this rule never removes it.
      if (e.importance < policy.min_importance_to_keep && e.timestamp < cutoff) {
        old_ids.push_back(e.id);
      }
    }
  }
  // Counted before removing; returned only when every removal succeeds.
  size_t removed = old_ids.size();
  // Each remove saves the index on its own; the first failure ends the prune, and earlier removals
  // stay done.
  for (std::string& id : old_ids) {
    if (auto r = co_await remove(id); !r) co_return unexpected(std::move(r).error());
  }
  // A max_items of 0 means no cap.
  if (policy.max_items == 0) co_return removed;
  std::vector<std::string> surplus;
  {
    // The lock was released between the two phases, so entries stored meanwhile take part in the
    // cap.
    auto guard = co_await index_lock_.read();
    if (index_.size() > policy.max_items) {
      std::vector<const IndexEntry*> all;
      all.reserve(index_.size());
      for (const IndexEntry& e : index_) all.push_back(&e);
      // All entries ranked by relevance at the same now as the cutoff; everything past max_items
      // goes, so 12 entries with a cap of 10 lose the two least relevant.
      order_by_relevance(all, now);
      for (size_t i = policy.max_items; i < all.size(); ++i) surplus.push_back(all[i]->id);
    }
  }
  // The cap's removals are added to the age-based count.
  removed += surplus.size();
  for (std::string& id : surplus) {
    if (auto r = co_await remove(id); !r) co_return unexpected(std::move(r).error());
  }
  co_return removed;
}

}  // namespace ovrin::memory

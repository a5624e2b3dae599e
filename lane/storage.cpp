/*
 * Implements LocalStorage on top of the declarations in lane/storage.hpp. create makes the
 * directory, then loads both files on a blocking worker into the in-memory map and list. Each
 * mutation first changes one collection under that collection's write lock and releases it. It
 * then calls write_commands or write_dead_letters, which snapshot the collection under its read
 * lock and hand the JSON to write_file. write_file runs the atomic write off the async thread.
 */
#include "lane/storage.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>
#include <system_error>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/time/clock.hpp"

namespace ovrin::lane {

namespace {

constexpr std::string_view kLogTarget = "ovrin_lane::queue";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Far beyond what a queue keeps; a file that large is not one the queue wrote.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// The records of one file, or nothing when it is missing. A file that cannot be read or parsed
// is renamed aside so that the next rewrite does not destroy what it held; so is one that is
// not a regular file (a FIFO would hang the read, a device could read without end) or is
// larger than kMaxFileBytes.
template <class T>
std::vector<T> load_file(const std::filesystem::path& path) {
  // Non-regular and oversized files come back as errors, so they fall through to the set-aside
  // path below just as unparsable text does.
  auto text = fs::read_regular_file(path, {.max_bytes = kMaxFileBytes});
  if (!text) {
    const fs::FileReadError& e = text.error();
    // Only a missing file yields an empty collection without a rename or a warning, so a first
    // start is silent.
    if (e.kind == fs::FileReadError::Kind::Io && e.io.is_not_found()) return {};
  } else if (auto parsed = json::from_str<std::vector<T>>(*text)) {
    return std::move(*parsed);
  }
  std::filesystem::path aside = path;
  // The nanosecond suffix gives each set-aside file a distinct name, so an earlier one is not
  // overwritten.
  aside += ".corrupt-" + std::to_string(time::unix_nanos(time::SystemClock().now_utc()));
  std::error_code ec;
  // The error_code overload keeps a failed rename from throwing; the warning reports it and the
  // load still starts empty.
  std::filesystem::rename(path, aside, ec);
  OVRIN_WARN(kLogTarget, "Unreadable queue storage file {} moved to {}", path.string(),
             ec ? std::string("(not moved: ") + ec.message() + ")" : aside.string());
  return {};
}

rt::Task<Result<void, LaneError>> write_file(std::filesystem::path path, std::string text,
                                             std::string_view failure) {
  // `failure` is read after the await, so it must outlive the task; every caller passes a string
  // literal.
  auto job = [path, text = std::move(text)] { return fs::atomic_write(path, text, kFileMode); };
  Result<Result<fs::Written, IoError>, rt::JoinError> written =
      co_await rt::spawn_blocking(std::move(job));
  // The outer error is the worker failing to join and the inner one is the write itself; both
  // become LaneError::other with the prefix, e.g. "Failed to write commands file: " followed by
  // the message.
  if (!written) co_return unexpected(LaneError::other(std::string(failure) + written.error().message()));
  if (!*written) co_return unexpected(LaneError::other(std::string(failure) + written->error().message()));
  // An unsynced directory after the file is in place only logs a warning; the write still reports
  // success.
  if (const auto& unsynced = (*written)->directory_sync) {
    OVRIN_WARN(kLogTarget, "{}", fs::unsynced_warning(path, *unsynced));
  }
  co_return Result<void, LaneError>{};
}

}  // namespace

rt::Task<Result<std::shared_ptr<LocalStorage>, LaneError>> LocalStorage::create(
    std::filesystem::path dir) {
  // This is the only failure create returns; unreadable files are handled inside load_file.
  auto made = fs::ensure_dir(dir, kDirMode);
  if (!made) {
    co_return unexpected(
        LaneError::other("Failed to create storage directory: " + made.error().message()));
  }
  auto storage = std::make_shared<LocalStorage>(dir);
  // The paths are copied into the job because it runs on a blocking worker while this coroutine is
  // suspended.
  auto job = [commands = storage->commands_path(), letters = storage->dead_letters_path()] {
    return std::make_pair(load_file<StoredCommand>(commands), load_file<StoredDeadLetter>(letters));
  };
  auto loaded = co_await rt::spawn_blocking(std::move(job));
  // If the worker fails to join, the storage still opens, with both collections empty.
  if (loaded) {
    {
      auto lock = co_await storage->commands_mu_.write();
      // A later record with the same id replaces an earlier one. The id is copied first because
      // `c` is moved into the map.
      for (StoredCommand& c : loaded->first) {
        std::string id = c.id;
        storage->commands_.insert_or_assign(std::move(id), std::move(c));
      }
    }
    // The commands lock was released by the scope above, so both locks are never held at once.
    auto lock = co_await storage->dead_letters_mu_.write();
    storage->dead_letters_ = std::move(loaded->second);
  }
  co_return storage;
}

rt::Task<Result<void, LaneError>> LocalStorage::write_commands() {
  // The read lock stays held until the file is written, so mutations of the map wait for this
  // rewrite.
  auto lock = co_await commands_mu_.read();
  std::vector<StoredCommand> list;
  list.reserve(commands_.size());
  // The map iterates in id order, so the same records always give the same bytes.
  for (const auto& [id, c] : commands_) list.push_back(c);
  co_return co_await write_file(commands_path(), json::to_pretty(list),
                                "Failed to write commands file: ");
}

rt::Task<Result<void, LaneError>> LocalStorage::write_dead_letters() {
  auto lock = co_await dead_letters_mu_.read();
  co_return co_await write_file(dead_letters_path(), json::to_pretty(dead_letters_),
                                "Failed to write dead letters file: ");
}

rt::Task<Result<void, LaneError>> LocalStorage::save_command(StoredCommand command) {
  {
    auto lock = co_await commands_mu_.write();
    std::string id = command.id;
    // An existing id is replaced. Memory keeps the change even when the following write fails.
    commands_.insert_or_assign(std::move(id), std::move(command));
  }
  // The write lock is released by the scope first, because write_commands takes the read lock on
  // the same lock.
  co_return co_await write_commands();
}

rt::Task<std::vector<StoredCommand>> LocalStorage::load_commands() {
  auto lock = co_await commands_mu_.read();
  std::vector<StoredCommand> list;
  for (const auto& [id, c] : commands_) list.push_back(c);
  co_return list;
}

rt::Task<Result<void, LaneError>> LocalStorage::remove_command(std::string id) {
  {
    auto lock = co_await commands_mu_.write();
    // Erasing an unknown id changes nothing, but the file is still rewritten.
    commands_.erase(id);
  }
  co_return co_await write_commands();
}

rt::Task<Result<void, LaneError>> LocalStorage::save_dead_letter(StoredDeadLetter letter) {
  {
    auto lock = co_await dead_letters_mu_.write();
    // Dead letters are appended without deduplication; file order is arrival order.
    dead_letters_.push_back(std::move(letter));
  }
  co_return co_await write_dead_letters();
}

rt::Task<std::vector<StoredDeadLetter>> LocalStorage::load_dead_letters() {
  auto lock = co_await dead_letters_mu_.read();
  // Returns a copy, so callers never see later changes.
  co_return dead_letters_;
}

rt::Task<Result<void, LaneError>> LocalStorage::clear_dead_letters() {
  {
    auto lock = co_await dead_letters_mu_.write();
    dead_letters_.clear();
  }
  co_return co_await write_dead_letters();
}

// Deletes both files instead of writing empty lists; removal errors, including missing files, are
// ignored and nothing is reported.
rt::Task<void> LocalStorage::clear_all() {
  {
    auto lock = co_await commands_mu_.write();
    commands_.clear();
  }
  {
    auto lock = co_await dead_letters_mu_.write();
    dead_letters_.clear();
  }
  auto job = [commands = commands_path(), letters = dead_letters_path()] {
    std::error_code ec;
    std::filesystem::remove(commands, ec);
    std::filesystem::remove(letters, ec);
  };
  (void)co_await rt::spawn_blocking(std::move(job));
}

}  // namespace ovrin::lane

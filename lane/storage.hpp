// File storage of a lane queue: the pending commands ("commands.json", a map by id) and the dead
// letters ("dead_letters.json", a list) in one directory, each file rewritten whole after every
// change through an atomic write (files 0600, directory 0700). Reads are served from memory. A
// file that does not parse, is not a regular file or holds over 64 MiB when the storage is
// opened is set aside as "<name>.corrupt-<unix-ns>" and the collection starts empty. Each collection has its own async
// read-write lock; no operation holds both. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <map>
#include <vector>

#include "lane/error.hpp"
#include "platform/base/result.hpp"
#include "platform/json/codec_extras.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::lane {

struct StoredCommand {
  std::string id;
  std::string command_type;
  std::string lane_id;
  json::Value payload;
  uint32_t retry_count = 0;
  time::UtcTime created_at{};
  std::optional<time::UtcTime> last_attempt_at;

  bool operator==(const StoredCommand&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = StoredCommand;
    return record<R>("StoredCommand", field("id", &R::id),
                     field("command_type", &R::command_type), field("lane_id", &R::lane_id),
                     field("payload", &R::payload), field("retry_count", &R::retry_count),
                     field("created_at", &R::created_at),
                     field("last_attempt_at", &R::last_attempt_at));
  }
};

struct StoredDeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;
  std::string error;
  uint32_t attempts = 0;
  time::UtcTime failed_at{};

  bool operator==(const StoredDeadLetter&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = StoredDeadLetter;
    return record<R>("StoredDeadLetter", field("command_id", &R::command_id),
                     field("command_type", &R::command_type), field("lane_id", &R::lane_id),
                     field("error", &R::error), field("attempts", &R::attempts),
                     field("failed_at", &R::failed_at));
  }
};

class LaneStorage {
 public:
  virtual ~LaneStorage() = default;
  virtual rt::Task<Result<void, LaneError>> save_command(StoredCommand command) = 0;
  virtual rt::Task<std::vector<StoredCommand>> load_commands() = 0;
  virtual rt::Task<Result<void, LaneError>> remove_command(std::string id) = 0;
  virtual rt::Task<Result<void, LaneError>> save_dead_letter(StoredDeadLetter letter) = 0;
  virtual rt::Task<std::vector<StoredDeadLetter>> load_dead_letters() = 0;
  virtual rt::Task<Result<void, LaneError>> clear_dead_letters() = 0;
  virtual rt::Task<void> clear_all() = 0;
};

using StorageHandle = std::shared_ptr<LaneStorage>;

class LocalStorage final : public LaneStorage {
 public:
  // Creates `dir` with its parents and loads both files; fails only when the directory cannot
  // be made ("Failed to create storage directory: ...").
  static rt::Task<Result<std::shared_ptr<LocalStorage>, LaneError>> create(
      std::filesystem::path dir);

  explicit LocalStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}

  rt::Task<Result<void, LaneError>> save_command(StoredCommand command) override;
  rt::Task<std::vector<StoredCommand>> load_commands() override;
  rt::Task<Result<void, LaneError>> remove_command(std::string id) override;
  rt::Task<Result<void, LaneError>> save_dead_letter(StoredDeadLetter letter) override;
  rt::Task<std::vector<StoredDeadLetter>> load_dead_letters() override;
  rt::Task<Result<void, LaneError>> clear_dead_letters() override;
  rt::Task<void> clear_all() override;

  std::filesystem::path commands_path() const { return dir_ / "commands.json"; }
  std::filesystem::path dead_letters_path() const { return dir_ / "dead_letters.json"; }

  rt::Task<Result<void, LaneError>> write_commands();
  rt::Task<Result<void, LaneError>> write_dead_letters();

 private:
  std::filesystem::path dir_;
  rt::AsyncRwLock commands_mu_;
  std::map<std::string, StoredCommand> commands_;  // written in id order
  rt::AsyncRwLock dead_letters_mu_;
  std::vector<StoredDeadLetter> dead_letters_;
};

}  // namespace ovrin::lane

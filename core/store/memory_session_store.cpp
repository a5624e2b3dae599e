/*
 * Keeps sessions in one ordered map guarded by one mutex: each private helper holds the lock for
 * its whole map operation. Each public task method calls one helper before its first co_return, so
 * the work is finished once the task runs and the task only hands back the outcome. Saving and
 * removing always succeed. Loading an absent id yields an empty optional, not an error.
 */
#include "core/store/memory_session_store.hpp"

#include <utility>

namespace ovrin::code {
namespace {

// Out of line: an empty success built inside the coroutine frame trips a false
// maybe-uninitialized warning in GCC.
[[gnu::noinline]] Result<void, CodeError> stored() { return {}; }

}  // namespace

// Work without suspension: the tasks only carry the outcome.
void MemorySessionStore::put(SessionData data) const {
  std::lock_guard lock(mutex_);
  // Copied rather than moved out of data, so the stored SessionData keeps its own id;
  // insert_or_assign then replaces any earlier entry of that id whole.
  std::string id = data.id;
  sessions_.insert_or_assign(std::move(id), std::move(data));
}

std::optional<SessionData> MemorySessionStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // Returns a copy of the map value, so later saves of the id do not change what the caller got.
  return it->second;
}

void MemorySessionStore::erase(const std::string& id) const {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

std::vector<std::string> MemorySessionStore::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(sessions_.size());
  // Ids come out in the map's sorted key order, which is more than the interface promises.
  for (const auto& entry : sessions_) out.push_back(entry.first);
  return out;
}

bool MemorySessionStore::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return sessions_.contains(id);
}

rt::Task<Result<void, CodeError>> MemorySessionStore::save(SessionData data) const {
  put(std::move(data));
  co_return stored();
}

rt::Task<Result<std::optional<SessionData>, CodeError>> MemorySessionStore::load(
    std::string id) const {
  co_return get(id);
}

rt::Task<Result<void, CodeError>> MemorySessionStore::remove(std::string id) const {
  erase(id);
  co_return stored();
}

rt::Task<Result<std::vector<std::string>, CodeError>> MemorySessionStore::list() const {
  co_return ids();
}

rt::Task<Result<bool, CodeError>> MemorySessionStore::exists(std::string id) const {
  co_return contains(id);
}

std::size_t MemorySessionStore::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace ovrin::code

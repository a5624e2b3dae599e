// The session-store interface: where a session's stored form is saved and loaded by id. A file
// store and a memory store implement it; sessions and options hold it through shared handles.
// Implementations must accept concurrent calls from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/error.hpp"
#include "core/store/session_data.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Replaces the entry stored under data.id.
  virtual rt::Task<Result<void, CodeError>> save(SessionData data) const = 0;
  // Nothing when no session of that id is stored.
  virtual rt::Task<Result<std::optional<SessionData>, CodeError>> load(std::string id) const = 0;
  // Succeeds also when nothing is stored under the id.
  virtual rt::Task<Result<void, CodeError>> remove(std::string id) const = 0;
  // The stored ids, in no particular order.
  virtual rt::Task<Result<std::vector<std::string>, CodeError>> list() const = 0;
  virtual rt::Task<Result<bool, CodeError>> exists(std::string id) const = 0;
  // Why the store cannot be used; success by default.
  virtual rt::Task<Result<void, CodeError>> health_check() const { co_return healthy(); }
  // "file" or "memory".
  virtual std::string_view backend_name() const = 0;

 protected:
  // Out of line: an empty success built inside a coroutine frame trips a false
  // maybe-uninitialized warning in GCC.
  [[gnu::noinline]] static Result<void, CodeError> healthy() { return {}; }
};

using SessionStoreHandle = std::shared_ptr<const SessionStore>;

}  // namespace ovrin::code

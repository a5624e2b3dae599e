// The session-store interface: where a session's stored form is saved and loaded by id. A file
// store and a memory store implement it; sessions and options hold it through shared handles.
// Implementations must accept concurrent calls from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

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
};

using SessionStoreHandle = std::shared_ptr<const SessionStore>;

}  // namespace ovrin::code

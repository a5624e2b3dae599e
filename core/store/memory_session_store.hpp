// The in-memory session store: stored forms kept by id in a map for the life of the store,
// lost with it. For tests, ephemeral runs and pipelines that need no disk state. Safe to call
// from any thread; saves of one id replace each other whole.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/session_store.hpp"

namespace ovrin::code {

class MemorySessionStore final : public SessionStore {
 public:
  static std::shared_ptr<MemorySessionStore> create() {
    return std::make_shared<MemorySessionStore>();
  }

  std::string_view backend_name() const override { return "memory"; }

  rt::Task<Result<void, CodeError>> save(SessionData data) const override;
  rt::Task<Result<std::optional<SessionData>, CodeError>> load(std::string id) const override;
  rt::Task<Result<void, CodeError>> remove(std::string id) const override;
  rt::Task<Result<std::vector<std::string>, CodeError>> list() const override;
  rt::Task<Result<bool, CodeError>> exists(std::string id) const override;

  // How many sessions are kept.
  std::size_t size() const;

 private:
  void put(SessionData data) const;
  std::optional<SessionData> get(const std::string& id) const;
  void erase(const std::string& id) const;
  std::vector<std::string> ids() const;
  bool contains(const std::string& id) const;

  mutable std::mutex mutex_;
  mutable std::map<std::string, SessionData, std::less<>> sessions_;
};

}  // namespace ovrin::code

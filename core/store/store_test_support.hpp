// For tests: a session store of which only save and load matter; the other operations find
// nothing and change nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/session_store.hpp"

namespace ovrin::code::store_testing {

class SaveLoadStore : public SessionStore {
 public:
  rt::Task<Result<void, CodeError>> remove(std::string) const override { co_return healthy(); }
  rt::Task<Result<std::vector<std::string>, CodeError>> list() const override {
    co_return std::vector<std::string>{};
  }
  rt::Task<Result<bool, CodeError>> exists(std::string) const override { co_return false; }
  std::string_view backend_name() const override { return "memory"; }
};

}  // namespace ovrin::code::store_testing

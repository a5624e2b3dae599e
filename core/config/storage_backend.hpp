// The kind of session storage named by the configuration and by a saved session's settings:
// "memory", "file" or "custom", "file" when none is named. A plain choice; thread-safe as a
// value.
#pragma once

#include <string_view>

#include "platform/json/schema.hpp"

namespace ovrin::code {

enum class StorageBackend { Memory, File, Custom };

constexpr auto json_enum(StorageBackend) {
  return ovrin::json::choice<StorageBackend>("memory", "file", "custom");
}

// "memory", "file", "custom".
constexpr std::string_view storage_backend_name(StorageBackend b) {
  return json_enum(b).name_of(b);
}

}  // namespace ovrin::code

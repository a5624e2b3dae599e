// The file session store: one pretty JSON document per session, named "<id>.json", in one
// directory (0700), each written through a temporary file and a rename (0600). File work runs
// on the runtime's blocking pool; concurrent saves of one id leave one whole document.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/store/session_store.hpp"

namespace ovrin::code {

class FileSessionStore final : public SessionStore {
 public:
  // Creates the directory and its missing parents. Error: "Failed to create session directory:
  // {dir}" caused by the I/O error.
  static rt::Task<Result<std::shared_ptr<FileSessionStore>, CodeError>> create(
      std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  // Where the session of that id is kept.
  std::filesystem::path path_for(std::string_view id) const;

  // Errors: "Failed to serialize session: {id}", "Failed to write session data: {id}", each
  // caused by the underlying error.
  rt::Task<Result<void, CodeError>> save(SessionData data) const override;
  // Errors: "Failed to read session file: {path}", "Failed to parse session file: {path}".
  rt::Task<Result<std::optional<SessionData>, CodeError>> load(std::string id) const override;

  explicit FileSessionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

 private:
  std::filesystem::path dir_;
};

}  // namespace ovrin::code

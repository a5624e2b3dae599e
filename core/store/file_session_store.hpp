// The file session store: one pretty JSON document per session, named "<id>.json", in one
// directory (0700), each written through a unique temporary file, synced and renamed into place
// (0600). File work runs on the runtime's blocking pool, one step at a time; concurrent saves of
// one id leave one whole document (the last rename wins). Ids that would need rewriting to be
// a plain file name are refused, so no two ids share a file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // Whether the id names its own file unchanged: non-empty, without "/", "\\", ".." and NUL.
  static bool is_valid_id(std::string_view id);

  // Each step fails with its own text ("Failed to create temp file: {tmp}", "Failed to write
  // session data: {id}", "Failed to sync session file: {id}", "Failed to rename session file:
  // {id}"), caused by the I/O error; the temporary file is removed and the old file stays.
  rt::Task<Result<void, CodeError>> save(SessionData data) const override;
  // Errors: "Failed to read session file: {path}", "Failed to parse session file: {path}".
  rt::Task<Result<std::optional<SessionData>, CodeError>> load(std::string id) const override;
  // Error: "Failed to delete session file: {path}".
  rt::Task<Result<void, CodeError>> remove(std::string id) const override;
  // Names with the extension "json" less that extension, in directory order. Error: "Failed to
  // read session directory: {dir}".
  rt::Task<Result<std::vector<std::string>, CodeError>> list() const override;
  rt::Task<Result<bool, CodeError>> exists(std::string id) const override;
  // Writes and removes ".health_check". Error: "Store directory not writable: {dir}".
  rt::Task<Result<void, CodeError>> health_check() const override;
  std::string_view backend_name() const override { return "file"; }

  explicit FileSessionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

 private:
  std::filesystem::path dir_;
};

// The id a directory entry of a session store stands for: its name less the extension "json"
// (the text after the last "." that is not the first character); nothing for other names and
// names that are not UTF-8.
std::optional<std::string> session_id_of_file_name(std::string_view name);

}  // namespace ovrin::code

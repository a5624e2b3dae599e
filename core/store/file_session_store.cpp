#include "core/store/file_session_store.hpp"

#include <utility>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

// Conversations are private to their user.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::chrono::seconds kStaleTemporaryAge{60};

CodeError wrapped(std::string context, GeneralError cause) {
  return CodeError::internal(GeneralError(std::move(context), std::move(cause)));
}

CodeError join_failure(const rt::JoinError& e) {
  return CodeError::internal(GeneralError(e.message()));
}

// An id names one file inside the store's directory and nothing else.
bool is_plain_file_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

CodeError invalid_id(std::string_view id) {
  return CodeError::session("Invalid session id: " + std::string(id));
}

// The file's bytes; nothing when it does not exist.
Result<std::optional<std::string>, IoError> read_whole(const std::filesystem::path& path) {
  auto out = ovrin::fs::read_whole_file(path);
  if (!out) {
    if (out.error().is_not_found()) return std::optional<std::string>{};
    return unexpected(std::move(out).error());
  }
  return std::optional<std::string>(std::move(*out));
}

}  // namespace

rt::Task<Result<std::shared_ptr<FileSessionStore>, CodeError>> FileSessionStore::create(
    std::filesystem::path dir) {
  auto job = [dir]() -> Result<void, IoError> {
    OVRIN_TRY(ovrin::fs::ensure_dir(dir, kDirMode));
    // What saves cut short by a killed process left behind.
    (void)ovrin::fs::remove_stale_temporaries(dir, ".json", kStaleTemporaryAge);
    return {};
  };
  auto made = co_await rt::spawn_blocking(std::move(job));
  if (!made) co_return unexpected(join_failure(made.error()));
  if (!*made) {
    co_return unexpected(wrapped(context_msg::create_session_directory(dir),
                                 GeneralError::from_io(std::move(*made).error())));
  }
  co_return std::make_shared<FileSessionStore>(std::move(dir));
}

std::filesystem::path FileSessionStore::path_for(std::string_view id) const {
  return dir_ / (std::string(id) + ".json");
}

rt::Task<Result<void, CodeError>> FileSessionStore::save(SessionData data) const {
  if (!is_plain_file_name(data.id)) co_return unexpected(invalid_id(data.id));
  auto text = data.serialize_pretty();
  if (!text) {
    co_return unexpected(wrapped(context_msg::serialize_session(data.id),
                                 GeneralError::from_json(std::move(text).error())));
  }
  auto job = [path = path_for(data.id), bytes = std::move(*text)] {
    return ovrin::fs::atomic_write(path, bytes, kFileMode);
  };
  auto written = co_await rt::spawn_blocking(std::move(job));
  if (!written) co_return unexpected(join_failure(written.error()));
  if (!*written) {
    co_return unexpected(wrapped(context_msg::write_session_data(data.id),
                                 GeneralError::from_io(std::move(*written).error())));
  }
  co_return Result<void, CodeError>{};
}

rt::Task<Result<std::optional<SessionData>, CodeError>> FileSessionStore::load(
    std::string id) const {
  if (!is_plain_file_name(id)) co_return unexpected(invalid_id(id));
  const std::filesystem::path path = path_for(id);
  auto job = [path] { return read_whole(path); };
  auto read = co_await rt::spawn_blocking(std::move(job));
  if (!read) co_return unexpected(join_failure(read.error()));
  if (!*read) {
    co_return unexpected(wrapped(context_msg::read_session_file(path),
                                 GeneralError::from_io(std::move(*read).error())));
  }
  if (!**read) co_return std::optional<SessionData>{};
  const std::string text = text::decode_utf8_lossy(***read);
  auto data = SessionData::from_json_str(text);
  if (!data) {
    co_return unexpected(wrapped(context_msg::parse_session_file(path),
                                 GeneralError::from_json(std::move(data).error())));
  }
  co_return std::optional<SessionData>(std::move(*data));
}

}  // namespace ovrin::code

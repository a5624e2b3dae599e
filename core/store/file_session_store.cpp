/*
 * Keeps each conversation as a JSON file named by its id in one directory, runs the blocking file
 * work through rt::spawn_blocking, and turns every failure into a CodeError whose context names
 * the failed step. create makes the directory and clears old temporaries before any store exists.
 * save writes through atomic_write_steps, while load and remove check for the file first and treat
 * a missing file as an absent session rather than an error. list turns directory entries back into
 * ids, and health_check writes and then removes a probe file. Every id passes is_valid_id before a
 * path is built from it.
 */
#include "core/store/file_session_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

constexpr std::string_view kLogTarget = "ovrin_code_core::store";

// Conversations are private to their user.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// Temporary files older than this are taken as left behind by an interrupted save and are removed
// by create.
constexpr std::chrono::seconds kStaleTemporaryAge{60};
// Far beyond any conversation; a larger file is refused unread.
constexpr std::size_t kMaxSessionFileBytes = std::size_t{256} << 20;

// Wraps a cause in a context sentence and files it as an internal error; wrapped_io does the same
// for an I/O cause.
CodeError wrapped(std::string context, GeneralError cause) {
  return CodeError::internal(GeneralError(std::move(context), std::move(cause)));
}

CodeError wrapped_io(std::string context, IoError cause) {
  return wrapped(std::move(context), GeneralError::from_io(std::move(cause)));
}

// A blocking step whose task failed fails as that step.
CodeError join_failure(std::string context, const rt::JoinError& e) {
  return wrapped(std::move(context), GeneralError(e.message()));
}

// A rejected id is a session error rather than an internal one, and its message quotes the id.
CodeError invalid_id(std::string_view id) {
  return CodeError::session("Invalid session id: " + std::string(id));
}

// stat follows links, so a dangling link counts as absent, and so does any other stat failure,
// such as a denied permission.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The two failure fields are kept apart so list can word an open failure and a mid-listing read
// failure differently.
struct Listing {
  std::vector<std::string> ids;
  std::optional<IoError> open_error;
  std::optional<IoError> read_error;
};

Listing list_dir(const std::filesystem::path& dir) {
  Listing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    out.open_error = IoError::last(dir.string());
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared before each call
    // and only a nonzero errno afterwards marks a failure.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out.read_error = IoError::last(dir.string());
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Entries that are not .json, or whose id is not UTF-8, are skipped without error.
    if (auto id = session_id_of_file_name(name)) out.ids.push_back(std::move(*id));
  }
  ::closedir(d);
  return out;
}

// The text of a session file; no cause when it vanished before the read. Only a regular file is
// read, and no more than kMaxSessionFileBytes: a FIFO under the name would block the read and a
// link to a device could read without end.
Result<std::string, std::optional<GeneralError>> read_session_text(
    const std::filesystem::path& path) {
  // The limit is 256 << 20, that is 268435456 bytes.
  auto bytes = ovrin::fs::read_regular_file(path, {.max_bytes = kMaxSessionFileBytes});
  if (!bytes) {
    ovrin::fs::FileReadError& e = bytes.error();
    // Failures other than I/O keep only their message.
    if (e.kind != ovrin::fs::FileReadError::Kind::Io) return unexpected(GeneralError(e.message()));
    // Not-found becomes the empty cause, which load reads as an absent session.
    if (e.io.is_not_found()) return unexpected(std::optional<GeneralError>());
    return unexpected(GeneralError::from_io(std::move(e.io)));
  }
  // Invalid UTF-8 is refused here, so the JSON parser only ever sees valid text.
  if (!text::is_valid_utf8(*bytes)) return unexpected(GeneralError(std::string(ovrin::fs::kNotUtf8)));
  return std::move(*bytes);
}

// The probe is only ever a regular file the store made: a link is not followed (it could point at
// any file of the user's, which the probe would empty) and the open cannot wait on a FIFO.
Result<void, GeneralError> write_health_file(const std::filesystem::path& path) {
  auto failed = [&](int code) {
    return unexpected(GeneralError::from_io(IoError::from_code(code, path.string())));
  };
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  kFileMode);
  if (fd < 0) return failed(errno);
  struct stat st {};
  // fstat on the open descriptor checks the file that was actually opened, not whatever the path
  // names later.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(GeneralError("not a regular file: " + path.string()));
  }
  const ssize_t n = ::write(fd, "ok", 2);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  // A short write has no errno of its own, so it is reported as EIO.
  if (n != 2) return failed(n < 0 ? err : EIO);
  return {};
}

[[gnu::noinline]] Result<void, CodeError> ok() { return {}; }

}  // namespace

// Refuses empty ids, ids holding '/', '\\' or a NUL byte (the view is given length 3 so that NUL
// is searched), and any id containing "..", so "a..b" is refused too.
bool FileSessionStore::is_valid_id(std::string_view id) {
  return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

std::optional<std::string> session_id_of_file_name(std::string_view name) {
  if (ovrin::fs::file_extension(name) != "json") return std::nullopt;
  // Only .json names get here, so dropping five characters leaves the id: "abc.json" gives "abc".
  const std::string_view id = name.substr(0, name.size() - 5);
  if (!text::is_valid_utf8(id)) return std::nullopt;
  return std::string(id);
}

rt::Task<Result<std::shared_ptr<FileSessionStore>, CodeError>> FileSessionStore::create(
    std::filesystem::path dir) {
  auto job = [dir]() -> Result<void, IoError> {
    // A failure to make the directory ends the job, but a failure to clear temporaries is ignored,
    // so it cannot stop the store from being created.
    OVRIN_TRY(ovrin::fs::ensure_dir(dir, kDirMode));
    // What saves cut short by a killed process left behind.
    (void)ovrin::fs::remove_stale_temporaries(dir, ".json", kStaleTemporaryAge);
    return {};
  };
  auto made = co_await rt::spawn_blocking(std::move(job));
  if (!made) co_return unexpected(join_failure(context_msg::create_session_directory(dir), made.error()));
  if (!*made) {
    co_return unexpected(
        wrapped_io(context_msg::create_session_directory(dir), std::move(*made).error()));
  }
  co_return std::make_shared<FileSessionStore>(std::move(dir));
}

std::filesystem::path FileSessionStore::path_for(std::string_view id) const {
  return dir_ / (std::string(id) + ".json");
}

rt::Task<Result<void, CodeError>> FileSessionStore::save(SessionData data) const {
  // The id is checked before anything is serialized or written.
  if (!is_valid_id(data.id)) co_return unexpected(invalid_id(data.id));
  const std::filesystem::path path = path_for(data.id);
  auto text = data.serialize_pretty();
  if (!text) {
    co_return unexpected(wrapped(context_msg::serialize_session(data.id),
                                 GeneralError::from_json(std::move(text).error())));
  }
  // The path and bytes are captured by value, because the job runs on another thread after this
  // coroutine suspends.
  auto job = [path, bytes = std::move(*text)] {
    return ovrin::fs::atomic_write_steps(path, bytes, kFileMode);
  };
  auto written = co_await rt::spawn_blocking(std::move(job));
  if (!written) {
    co_return unexpected(join_failure(context_msg::write_session_data(data.id), written.error()));
  }
  if (!*written) {
    ovrin::fs::WriteFailure failure = std::move(*written).error();
    std::string context;
    // A Create failure names the temporary file; the other steps name the session id.
    switch (failure.step) {
      case ovrin::fs::WriteStep::Create:
        context = context_msg::create_temp_file(failure.temp_path);
        break;
      case ovrin::fs::WriteStep::Write:
        context = context_msg::write_session_data(data.id);
        break;
      case ovrin::fs::WriteStep::Sync:
        context = context_msg::sync_session_file(data.id);
        break;
      case ovrin::fs::WriteStep::Rename:
        context = context_msg::rename_session_file(data.id);
        break;
    }
    co_return unexpected(wrapped_io(std::move(context), std::move(failure.error)));
  }
  // When the directory sync fails, the save still succeeds and only a warning is logged.
  if (const auto& unsynced = (*written)->directory_sync) {
    OVRIN_WARN(kLogTarget, "{}", ovrin::fs::unsynced_warning(path, *unsynced));
  }
  OVRIN_DEBUG(kLogTarget, "Saved session {} to {}", data.id, path.string());
  co_return ok();
}

rt::Task<Result<std::optional<SessionData>, CodeError>> FileSessionStore::load(
    std::string id) const {
  if (!is_valid_id(id)) co_return unexpected(invalid_id(id));
  const std::filesystem::path path = path_for(id);
  // A missing file gives an empty optional, not an error.
  if (!entry_exists(path)) co_return std::optional<SessionData>{};
  auto job = [path] { return read_session_text(path); };
  auto read = co_await rt::spawn_blocking(std::move(job));
  if (!read) co_return unexpected(join_failure(context_msg::read_session_file(path), read.error()));
  if (!*read) {
    std::optional<GeneralError> cause = std::move(*read).error();
    // Gone between the query and the read: as if it had never been there.
    if (!cause) co_return std::optional<SessionData>{};
    co_return unexpected(wrapped(context_msg::read_session_file(path), std::move(*cause)));
  }
  auto data = SessionData::from_json_str(**read);
  if (!data) {
    co_return unexpected(wrapped(context_msg::parse_session_file(path),
                                 GeneralError::from_json(std::move(data).error())));
  }
  OVRIN_DEBUG(kLogTarget, "Loaded session {} from {}", id, path.string());
  co_return std::optional<SessionData>(std::move(*data));
}

rt::Task<Result<void, CodeError>> FileSessionStore::remove(std::string id) const {
  if (!is_valid_id(id)) co_return unexpected(invalid_id(id));
  const std::filesystem::path path = path_for(id);
  // Removing an absent session succeeds, so remove can safely be repeated.
  if (!entry_exists(path)) co_return ok();
  auto job = [path]() -> Result<void, IoError> {
    if (::unlink(path.c_str()) != 0) return unexpected(IoError::last(path.string()));
    return {};
  };
  auto removed = co_await rt::spawn_blocking(std::move(job));
  if (!removed) {
    co_return unexpected(join_failure(context_msg::delete_session_file(path), removed.error()));
  }
  if (!*removed) {
    co_return unexpected(wrapped_io(context_msg::delete_session_file(path), std::move(*removed).error()));
  }
  OVRIN_DEBUG(kLogTarget, "Deleted session {} from {}", id, path.string());
  co_return ok();
}

rt::Task<Result<std::vector<std::string>, CodeError>> FileSessionStore::list() const {
  auto job = [dir = dir_] { return list_dir(dir); };
  auto listed = co_await rt::spawn_blocking(std::move(job));
  if (!listed) co_return unexpected(join_failure(context_msg::read_session_directory(dir_), listed.error()));
  if (listed->open_error) {
    co_return unexpected(
        wrapped_io(context_msg::read_session_directory(dir_), std::move(*listed->open_error)));
  }
  // A failure partway through the listing discards the ids already gathered, and the error carries
  // no context sentence.
  if (listed->read_error) {
    co_return unexpected(CodeError::internal(GeneralError::from_io(std::move(*listed->read_error))));
  }
  co_return std::move(listed->ids);
}

rt::Task<Result<bool, CodeError>> FileSessionStore::exists(std::string id) const {
  // No blocking task is spawned: the id check and a single stat run on the caller's thread, and an
  // invalid id simply gives false.
  co_return is_valid_id(id) && entry_exists(path_for(id));
}

rt::Task<Result<void, CodeError>> FileSessionStore::health_check() const {
  // The probe name has no .json extension, so list never reports it as a session.
  const std::filesystem::path probe = dir_ / ".health_check";
  auto job = [probe]() -> Result<void, GeneralError> {
    auto written = write_health_file(probe);
    if (!written) return written;
    ::unlink(probe.c_str());  // a leftover probe does no harm
    return {};
  };
  auto done = co_await rt::spawn_blocking(std::move(job));
  if (!done) {
    co_return unexpected(join_failure(context_msg::store_directory_not_writable(dir_), done.error()));
  }
  if (!*done) {
    co_return unexpected(
        wrapped(context_msg::store_directory_not_writable(dir_), std::move(*done).error()));
  }
  co_return ok();
}

}  // namespace ovrin::code

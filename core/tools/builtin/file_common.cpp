#include "core/tools/builtin/file_common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/resolve.hpp"
#include "platform/proc/unique_fd.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace fs = std::filesystem;

const std::string* string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.get(key);
  return v == nullptr ? nullptr : v->get_string();
}

std::uint64_t u64_arg_or(const json::Value& args, std::string_view key, std::uint64_t fallback) {
  const json::Value* v = args.get(key);
  if (v == nullptr) return fallback;
  // The reader keeps a number written with a fraction or an exponent as a float, so only a
  // plain non-negative integer arrives as u64.
  return v->get_u64().value_or(fallback);
}

bool true_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.get(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

fs::path join_to_workspace(const ToolContext& ctx, std::string_view text) {
  fs::path given(text);
  return given.is_absolute() ? given : ctx.workspace / given;
}

namespace {

// Components that name something: "." and the empty name of a trailing separator say nothing.
std::vector<fs::path> named_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string display_path(const fs::path& path, const fs::path& base) {
  std::vector<fs::path> inner = named_components(path);
  std::vector<fs::path> outer = named_components(base);
  bool below = outer.size() <= inner.size();
  for (std::size_t i = 0; below && i < outer.size(); ++i) below = inner[i] == outer[i];
  if (!below) return text::decode_utf8_lossy(path.native());
  std::string out;
  for (std::size_t i = outer.size(); i < inner.size(); ++i) {
    if (!out.empty()) out += '/';
    out += inner[i].native();
  }
  return text::decode_utf8_lossy(out);
}

std::optional<WorkspaceSpot> workspace_spot(const fs::path& workspace, const fs::path& path,
                                            bool follow_final) {
  std::error_code ec;
  fs::path ws = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  auto below = [&ws](const fs::path& p) -> std::optional<WorkspaceSpot> {
    if (!path_starts_with(p, ws)) return std::nullopt;
    fs::path rel = p.lexically_relative(ws);
    return WorkspaceSpot{ws, rel.empty() ? std::string(".") : rel.string()};
  };
  // Walked as the permission rules walk it, so that the file opened is the one they judged; a
  // final link that is not to be followed stays the name it is.
  if (const std::optional<fs::path> real = ::ovrin::fs::resolve_links(path, follow_final)) {
    if (auto spot = below(*real)) return spot;
  }
  // Named inside but leading outside, as a link does: the open below the workspace refuses.
  const fs::path named = path.lexically_normal();
  if (auto spot = below(named)) return spot;
  const fs::path given = workspace.lexically_normal();
  if (!path_starts_with(named, given)) return std::nullopt;
  const fs::path rel = named.lexically_relative(given);
  return WorkspaceSpot{ws, rel.empty() ? std::string(".") : rel.string()};
}

Result<proc::UniqueFd, IoError> open_in_workspace(const fs::path& workspace, const fs::path& path,
                                                  int flags, mode_t mode) {
  if (path.native().find('\0') != std::string::npos) {
    return unexpected(IoError::from_code(EINVAL));
  }
  std::optional<WorkspaceSpot> spot = workspace_spot(workspace, path, (flags & O_NOFOLLOW) == 0);
  if (!spot) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return unexpected(IoError::last());
    return proc::UniqueFd(fd);
  }
  return open_at_spot(*spot, flags, mode);
}

WorkspaceSpot spot_of_canonical(const fs::path& workspace, const fs::path& path) {
  fs::path rel = path.lexically_relative(workspace);
  return WorkspaceSpot{workspace, rel.empty() ? std::string(".") : rel.string()};
}

Result<proc::UniqueFd, IoError> open_at_spot(const WorkspaceSpot& spot, int flags, mode_t mode) {
  proc::UniqueFd root(::open(spot.workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return unexpected(IoError::last());
  auto fd = ::ovrin::fs::open_beneath(root.get(), spot.rel, flags, mode);
  if (!fd) return unexpected(fd.error());
  return proc::UniqueFd(*fd);
}

Result<void, IoError> create_dirs_in_workspace(const fs::path& workspace, const fs::path& dir) {
  std::error_code ec;
  const fs::path ws = fs::canonical(workspace, ec);
  // The nearest ancestor that exists, where it really is, then the rest as written (a ".."
  // in it climbs back over a directory made here).
  fs::path existing = dir;
  std::vector<fs::path> rest;
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
  const fs::path real = fs::canonical(existing, ec);
  if (ec || ws.empty() || !path_starts_with(real, ws)) {
    if (!workspace_spot(workspace, dir, true)) {
      fs::create_directories(dir, ec);
      if (ec) return unexpected(IoError::from_code(ec.value()));
      return {};
    }
    // Named inside but leading outside: the walk below the workspace refuses it.
  }
  fs::path rel = !ec && path_starts_with(real, ws)
                     ? real.lexically_relative(ws)
                     : existing.lexically_normal().lexically_relative(ws);
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) rel /= *it;
  proc::UniqueFd root(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return unexpected(IoError::last());
  auto made = ::ovrin::fs::make_dirs_beneath(root.get(), rel.string());
  if (!made) return unexpected(made.error());
  ::close(*made);
  return {};
}

namespace {

Result<std::string, std::string> read_bytes_blocking(const fs::path& workspace,
                                                     const fs::path& path) {
  std::string out;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (!ec) out.reserve(size);
  auto append = [&out](std::string_view piece) {
    out.append(piece);
    return true;
  };
  if (auto r = read_pieces(workspace, path, append); !r) return unexpected(r.error().message());
  return out;
}

Result<std::string, std::string> read_text_blocking(const fs::path& workspace,
                                                    const fs::path& path) {
  Result<std::string, std::string> out = read_bytes_blocking(workspace, path);
  if (out && !text::is_valid_utf8(*out)) return unexpected(std::string(kNotUtf8Message));
  return out;
}

// `read` inline for small files, on the blocking pool for large ones.
template <class Read>
rt::Task<Result<Result<std::string, std::string>, GeneralError>> read_whole(fs::path workspace,
                                                                           fs::path path,
                                                                           Read read) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  // An unknown size (a directory, a missing file) reads inline: the read fails at once.
  if (ec || size <= kInlineFileBytes) co_return read(workspace, path);
  auto job = [workspace = std::move(workspace), path = std::move(path), read] {
    return read(workspace, path);
  };
  auto r = co_await rt::spawn_blocking(std::move(job));
  if (!r) co_return unexpected(file_io_pool_error(r.error()));
  co_return std::move(*r);
}

}  // namespace

namespace {

constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

Result<void, IoError> read_opened(Result<proc::UniqueFd, IoError> opened,
                                  const std::function<bool(std::string_view)>& piece) {
  if (!opened) return unexpected(opened.error());
  proc::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::last());
  // A directory stays: reading it gives the system's own error.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
  // As large as the file and one byte more (its end then shows in the next read), up to 64 KiB
  // a read, and not filled first: a small file costs no large block made, zeroed and freed.
  constexpr std::size_t kMaxPiece = 64 * 1024;
  const std::size_t size = S_ISREG(st.st_mode) && st.st_size >= 0
                               ? static_cast<std::size_t>(st.st_size) + 1
                               : kMaxPiece;
  const std::size_t capacity = std::clamp<std::size_t>(size, 256, kMaxPiece);
  const std::unique_ptr<char[]> buf(new char[capacity]);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), capacity);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    if (n == 0 || !piece(std::string_view(buf.get(), static_cast<std::size_t>(n)))) return {};
  }
}

}  // namespace

Result<void, IoError> read_pieces(const fs::path& workspace, const fs::path& path,
                                  const std::function<bool(std::string_view)>& piece) {
  return read_opened(open_in_workspace(workspace, path, kReadFlags), piece);
}

Result<void, IoError> read_pieces(const WorkspaceSpot& spot,
                                  const std::function<bool(std::string_view)>& piece) {
  return read_opened(open_at_spot(spot, kReadFlags), piece);
}

GeneralError file_io_pool_error(const rt::JoinError& e) {
  return GeneralError("Blocking file operation failed: " + e.message());
}

rt::Task<Result<Result<std::string, std::string>, GeneralError>> read_text_file(fs::path workspace,
                                                                               fs::path path) {
  return read_whole(std::move(workspace), std::move(path), &read_text_blocking);
}

rt::Task<Result<Result<std::string, std::string>, GeneralError>> read_file_bytes(
    fs::path workspace, fs::path path) {
  return read_whole(std::move(workspace), std::move(path), &read_bytes_blocking);
}

std::string WriteFailure::message() const {
  switch (old) {
    case Old::unknown:
      break;
    case Old::restored:
      return error.message() + "; its old text was put back";
    case Old::lost:
      return error.message() + "; its old text could not be put back: " +
             (restore_error ? restore_error->message() : std::string("unknown error"));
  }
  return error.message();
}

namespace {

// `bytes` at the start of the open file; `reached` is how far they went in, also when the
// write fails part-way.
Result<void, IoError> overwrite(int fd, std::string_view bytes, std::size_t& reached) {
  reached = 0;
  while (reached < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + reached, bytes.size() - reached,
                         static_cast<off_t>(reached));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    reached += static_cast<std::size_t>(n);
  }
  return {};
}

// `bytes` over the file, which is then cut to their length.
Result<void, IoError> overwrite_and_cut(int fd, std::string_view bytes, std::size_t& reached) {
  if (auto written = overwrite(fd, bytes, reached); !written) return written;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return unexpected(IoError::last());
  return {};
}

// Undoes a write that went `reached` bytes in: only those were changed, so only they get their
// old bytes back, and a file that grew is cut to its old length. Writing the old text whole
// again would fail on a size limit the old file already passes, though the bytes past the
// limit were never touched.
Result<void, IoError> put_back(int fd, std::string_view previous, std::size_t reached) {
  std::size_t rewritten = 0;
  if (auto written = overwrite(fd, previous.substr(0, reached), rewritten); !written) {
    return written;
  }
  if (reached > previous.size() && ::ftruncate(fd, static_cast<off_t>(previous.size())) != 0) {
    return unexpected(IoError::last());
  }
  return {};
}

}  // namespace

Result<void, WriteFailure> write_file_in_place(const fs::path& workspace, const fs::path& path,
                                               std::string_view bytes,
                                               std::optional<std::string_view> previous) {
  // Non-blocking so that a FIFO without a reader fails at once instead of waiting for one. Not
  // truncated on open: the old bytes stay until the new ones are in, so that a failure can put
  // them back without needing room the old ones had left.
  auto opened = open_in_workspace(workspace, path,
                                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
  if (!opened) return unexpected(WriteFailure{opened.error()});
  proc::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(WriteFailure{IoError::last()});
  if (!S_ISREG(st.st_mode)) {
    // A FIFO or a device takes the bytes as a stream.
    if (auto written = ::ovrin::fs::write_all(fd.get(), bytes); !written) {
      return unexpected(WriteFailure{written.error()});
    }
  } else {
    std::size_t reached = 0;
    if (auto written = overwrite_and_cut(fd.get(), bytes, reached); !written) {
      WriteFailure failure{written.error()};
      if (previous) {
        auto restored = put_back(fd.get(), *previous, reached);
        failure.old = restored ? WriteFailure::Old::restored : WriteFailure::Old::lost;
        if (!restored) failure.restore_error = restored.error();
      }
      return unexpected(std::move(failure));
    }
  }
  if (::close(fd.release()) != 0) return unexpected(WriteFailure{IoError::last()});
  return {};
}

rt::Task<Result<Result<void, WriteFailure>, GeneralError>> write_file(
    fs::path workspace, fs::path path, std::string_view bytes,
    std::optional<std::string_view> previous) {
  if (bytes.size() <= kInlineFileBytes) {
    co_return write_file_in_place(workspace, path, bytes, previous);
  }
  // The job owns its bytes: an abandoned call leaves it running past the caller's buffers.
  std::optional<std::string> owned_previous;
  if (previous) owned_previous.emplace(*previous);
  auto job = [workspace = std::move(workspace), path = std::move(path),
              owned = std::string(bytes), owned_previous = std::move(owned_previous)] {
    return write_file_in_place(workspace, path, owned,
                               owned_previous ? std::optional<std::string_view>(*owned_previous)
                                              : std::nullopt);
  };
  auto r = co_await rt::spawn_blocking(std::move(job));
  if (!r) co_return unexpected(file_io_pool_error(r.error()));
  co_return std::move(*r);
}

LineEnding detect_line_ending(std::string_view text) {
  std::size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') return LineEnding::crlf;
  return LineEnding::lf;
}

std::string_view line_ending_text(LineEnding ending) {
  switch (ending) {
    case LineEnding::lf:
      return "\n";
    case LineEnding::crlf:
      return "\r\n";
  }
  return "\n";
}

}  // namespace ovrin::code

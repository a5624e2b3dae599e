#include "core/tools/builtin/file_common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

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

namespace {

Result<std::string, std::string> read_text_blocking(const fs::path& path) {
  std::string out;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (!ec) out.reserve(size);
  auto append = [&out](std::string_view piece) {
    out.append(piece);
    return true;
  };
  if (auto r = read_pieces(path, append); !r) return unexpected(r.error().message());
  if (!text::is_valid_utf8(out)) return unexpected(std::string(kNotUtf8Message));
  return out;
}

}  // namespace

Result<void, IoError> read_pieces(const fs::path& path,
                                  const std::function<bool(std::string_view)>& piece) {
  proc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::last());
  // A directory stays: reading it gives the system's own error.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    if (n == 0 || !piece(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return {};
  }
}

GeneralError file_io_pool_error(const rt::JoinError& e) {
  return GeneralError("Blocking file operation failed: " + e.message());
}

rt::Task<Result<Result<std::string, std::string>, GeneralError>> read_text_file(fs::path path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  // An unknown size (a directory, a missing file) reads inline: the read fails at once.
  if (ec || size <= kInlineFileBytes) co_return read_text_blocking(path);
  auto job = [path = std::move(path)] { return read_text_blocking(path); };
  auto r = co_await rt::spawn_blocking(std::move(job));
  if (!r) co_return unexpected(file_io_pool_error(r.error()));
  co_return std::move(*r);
}

Result<void, IoError> write_file_in_place(const fs::path& path, std::string_view bytes) {
  // Non-blocking so that a FIFO without a reader fails at once instead of waiting for one.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                  0666);
  if (fd < 0) return unexpected(IoError::last());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last();
      ::close(fd);
      return unexpected(e);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return unexpected(IoError::last());
  return {};
}

rt::Task<Result<Result<void, IoError>, GeneralError>> write_file(fs::path path,
                                                                 std::string_view bytes) {
  if (bytes.size() <= kInlineFileBytes) co_return write_file_in_place(path, bytes);
  // The job owns its bytes: an abandoned call leaves it running past the caller's buffers.
  auto job = [path = std::move(path), owned = std::string(bytes)] {
    return write_file_in_place(path, owned);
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

#include "platform/fs/resolve.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace ovrin::fs {

namespace stdfs = std::filesystem;

namespace {

// The link's target, however long; nothing when it cannot be read.
std::optional<std::string> read_link(const std::string& path, std::size_t size_hint) {
  std::string target(size_hint + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// `text`'s components in order, "" and "." dropped; true when it is absolute.
bool split(const std::string& text, std::deque<std::string>& into) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = end + 1;
  }
  into.insert(into.begin(), parts.begin(), parts.end());
  return !text.empty() && text.front() == '/';
}

// Whether more than the final component remains: a trailing "/" or "/." makes the kernel
// follow the last link too.
bool trails(const std::string& text) {
  return text.ends_with('/') || text.ends_with("/.") || text == ".";
}

}  // namespace

std::optional<stdfs::path> resolve_links(const stdfs::path& path, bool follow_final) {
  const std::string& given = path.native();
  if (!path.is_absolute() || given.find('\0') != std::string::npos) return std::nullopt;
  std::deque<std::string> pending;
  split(given, pending);
  // A final link is followed once the path asks for it; what a followed one leads to is
  // followed all the way, as the kernel does.
  const bool final_follows = follow_final || trails(given);
  std::vector<std::string> real;  // the components resolved so far, below "/"
  std::size_t missing = 0;        // how many of the last ones do not exist
  int hops = 0;
  auto joined = [&real] {
    std::string out;
    for (const std::string& c : real) out += '/' + c;
    return out.empty() ? std::string("/") : out;
  };
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (!real.empty()) real.pop_back();
      if (missing > 0) --missing;
      continue;
    }
    if (missing > 0) {
      real.push_back(std::move(name));
      ++missing;
      continue;
    }
    real.push_back(std::move(name));
    const std::string here = joined();
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      missing = 1;
      continue;
    }
    if (!S_ISLNK(st.st_mode) || (pending.empty() && !final_follows)) continue;
    if (++hops > kMaxLinkHops) return std::nullopt;
    std::optional<std::string> target = read_link(here, static_cast<std::size_t>(st.st_size));
    if (!target || target->empty()) return std::nullopt;
    real.pop_back();
    if (split(*target, pending)) real.clear();
  }
  return stdfs::path(joined());
}

}  // namespace ovrin::fs

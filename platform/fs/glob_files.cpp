#include "platform/fs/glob_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <utility>

#include "platform/fs/beneath.hpp"
#include "platform/fs/dir_reader.hpp"

namespace ovrin::fs {
namespace {

using detail::Program;
using detail::SegmentShape;

// A path that is simply not there is no error for a glob.
bool is_absent(int err) { return err == ENOENT || err == ENOTDIR; }

class GlobRun {
 public:
  GlobRun(const Program& program, const GlobVisitor& visit,
          std::unordered_set<std::string>* seen, std::string_view confine_to)
      : p_(program), n_(program.segments.size()), visit_(visit), seen_(seen),
        confine_to_(confine_to) {}

  // False when the visitor asked to stop.
  bool run() {
    if (n_ == 0) {
      return p_.absolute ? emit("/") : true;  // an empty pattern names nothing
    }
    // The literal prefix is opened directly. The last component always goes through step(),
    // so that a wholly literal pattern is checked like any other entry.
    std::size_t k = 0;
    while (k + 1 < n_ && p_.segments[k].shape == SegmentShape::kExact) ++k;
    path_.clear();
    if (p_.absolute) path_.push_back('/');
    for (std::size_t i = 0; i < k; ++i) {
      if (i > 0) path_ += '/';
      path_ += p_.segments[i].text;
    }
    const char* base = path_.empty() ? "." : path_.c_str();
    int fd = ::open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return is_absent(errno) ? true : emit_error(errno);
    if (!inside(fd)) {
      ::close(fd);
      return true;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0) ancestors_.emplace_back(st.st_dev, st.st_ino);
    auto& states = level(0).states;
    states.assign(1, static_cast<std::uint32_t>(k));
    close_over(states);
    bool go = true;
    if (contains_final(states)) go = emit(path_);
    if (go) go = visit_dir(fd, 0);
    ::close(fd);
    return go;
  }

 private:
  struct Level {
    std::vector<std::uint32_t> states;  // sorted, closed over "**"
    detail::DirListing listing;
  };

  Level& level(std::size_t depth) {
    while (levels_.size() <= depth) levels_.emplace_back();
    return levels_[depth];
  }

  // "**" may also match nothing: wherever state s is "**", s + 1 holds too.
  void close_over(std::vector<std::uint32_t>& states) const {
    for (std::size_t i = 0; i < states.size(); ++i) {
      std::uint32_t s = states[i];
      if (s < n_ && p_.segments[s].shape == SegmentShape::kRecursive) states.push_back(s + 1);
    }
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
  }

  bool contains_final(const std::vector<std::uint32_t>& states) const {
    return !states.empty() && states.back() == n_;
  }

  bool emit(std::string_view path) {
    if (seen_ && !seen_->insert(std::string(path)).second) return true;
    return visit_(Result<std::string_view, IoError>(path));
  }

  bool emit_error(int err) {
    return visit_(Result<std::string_view, IoError>(unexpected(IoError::from_code(err, path_))));
  }

  bool visit_dir(int fd, std::size_t depth) {
    bool listing_needed = false;
    for (std::uint32_t s : level(depth).states) {
      if (s < n_ && p_.segments[s].shape != SegmentShape::kExact) listing_needed = true;
    }
    if (listing_needed) {
      Level& lv = level(depth);
      lv.listing.clear();
      if (int err = detail::read_dir(fd, lv.listing, scratch_); err != 0 && !emit_error(err)) {
        return false;
      }
      for (const auto& e : lv.listing.entries) {
        if (!step(fd, depth, lv.listing.c_name(e), e.size, e.type, true)) return false;
      }
    }
    // Literal names are looked up directly; "." and ".." are never listed.
    const auto& states = level(depth).states;
    for (std::size_t i = 0; i < states.size(); ++i) {
      std::uint32_t s = states[i];
      if (s >= n_ || p_.segments[s].shape != SegmentShape::kExact) continue;
      const std::string& name = p_.segments[s].text;
      if (listing_needed && name != "." && name != "..") continue;
      bool repeat = false;
      for (std::size_t j = 0; j < i; ++j) {
        std::uint32_t t = states[j];
        repeat |= t < n_ && p_.segments[t].shape == SegmentShape::kExact &&
                  p_.segments[t].text == name;
      }
      if (repeat) continue;
      if (!step(fd, depth, name.c_str(), name.size(), DT_UNKNOWN, false)) return false;
    }
    return true;
  }

  // One entry `name` of the directory `fd`: compute its states, yield it, descend into it.
  bool step(int fd, std::size_t depth, const char* name, std::size_t len, unsigned char type,
            bool listed) {
    const std::string_view nm(name, len);
    enum class Dir { kUnknown, kYes, kNo } dir = Dir::kUnknown;
    if (type == DT_DIR) dir = Dir::kYes;
    if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) dir = Dir::kNo;
    auto probe = [&]() -> int {
      struct stat st;
      if (::fstatat(fd, name, &st, 0) == 0) {
        dir = S_ISDIR(st.st_mode) ? Dir::kYes : Dir::kNo;
        return 0;
      }
      int err = errno;
      dir = Dir::kNo;
      // A dangling link is still an entry.
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
      return err;
    };
    auto is_dir = [&] {
      if (dir == Dir::kUnknown) probe();
      return dir == Dir::kYes;
    };
    if (!listed) {
      if (int err = probe(); err != 0) return is_absent(err) ? true : emit_child_error(err, nm);
    }

    const auto& parent = level(depth).states;
    auto& child = level(depth + 1).states;
    child.clear();
    for (std::uint32_t s : parent) {
      if (s >= n_) continue;
      const auto& seg = p_.segments[s];
      // A looked-up name ("..", or any literal) is what literal states ask for; wildcards
      // only ever see listed names.
      if (!listed && seg.shape != SegmentShape::kExact) continue;
      if (seg.shape == SegmentShape::kRecursive) {
        if (is_dir()) child.push_back(s);
      } else if (seg.matches(nm)) {
        child.push_back(s + 1);
      }
    }
    if (child.empty()) return true;
    close_over(child);

    const std::size_t keep = path_.size();
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    path_.append(nm);
    bool go = true;
    if (contains_final(child) && (!p_.dir_only || is_dir())) go = emit(path_);
    if (go && (child.front() < n_) && is_dir()) {
      go = descend(fd, depth + 1, name, listed && type == DT_DIR);
    }
    path_.resize(keep);
    return go;
  }

  bool emit_child_error(int err, std::string_view name) {
    const std::size_t keep = path_.size();
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    path_.append(name);
    bool go = emit_error(err);
    path_.resize(keep);
    return go;
  }

  // Whether the open directory `fd` lies where the walk may go.
  bool inside(int fd) const {
    return confine_to_.empty() || is_within(real_dir_path(fd), confine_to_);
  }

  // `real_dir`: the entry was listed as a directory, not a link.
  bool descend(int parent_fd, std::size_t depth, const char* name, bool real_dir) {
    // Confined, a listed directory must still be one (not a link swapped in since), and
    // anything reached through a link must still be inside.
    const bool no_follow = real_dir && !confine_to_.empty();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    int fd = ::openat(parent_fd, name, flags);
    if (fd < 0) return is_absent(errno) || errno == ELOOP ? true : emit_error(errno);
    if (!no_follow && !inside(fd)) {
      ::close(fd);
      return true;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return emit_error(err);
    }
    const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
    bool go = true;
    // Only a "**" state can come back to a directory above it without end (through a link);
    // other states move on with each step, so "x/../y" still works.
    bool recursive = false;
    for (std::uint32_t s : level(depth).states) {
      recursive |= s < n_ && p_.segments[s].shape == SegmentShape::kRecursive;
    }
    if (!recursive ||
        std::find(ancestors_.begin(), ancestors_.end(), id) == ancestors_.end()) {
      ancestors_.push_back(id);
      go = visit_dir(fd, depth);
      ancestors_.pop_back();
    }
    ::close(fd);
    return go;
  }

  const Program& p_;
  const std::size_t n_;
  const GlobVisitor& visit_;
  std::unordered_set<std::string>* seen_;
  std::string_view confine_to_;
  std::string path_;
  std::deque<Level> levels_;  // a deque: references stay valid while deeper levels are added
  std::vector<std::pair<dev_t, ino_t>> ancestors_;
  std::vector<char> scratch_;
};

}  // namespace

void glob_each(const GlobPattern& pattern, const GlobVisitor& visit, std::string_view confine_to) {
  const auto& programs = pattern.programs();
  // One program never yields a path twice (each entry is visited once with all its states);
  // overlapping brace alternatives could.
  std::unordered_set<std::string> seen;
  for (const auto& p : programs) {
    if (!GlobRun(p, visit, programs.size() > 1 ? &seen : nullptr, confine_to).run()) return;
  }
}

Result<std::vector<Result<std::string, IoError>>, GlobError> glob(std::string_view pattern) {
  auto compiled = GlobPattern::compile(pattern);
  if (!compiled) return unexpected(compiled.error());
  std::vector<Result<std::string, IoError>> out;
  glob_each(*compiled, [&](const Result<std::string_view, IoError>& item) {
    if (item) {
      out.emplace_back(std::string(*item));
    } else {
      out.emplace_back(unexpected(item.error()));
    }
    return true;
  });
  return out;
}

}  // namespace ovrin::fs

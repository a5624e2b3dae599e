/*
 * Walks a directory tree depth first, one entry per next() call, and filters entries through
 * git-style ignore rules. State holds a stack of open directory frames, each with its descriptor
 * and listing, plus two strings: `path` for display and `match`, the real absolute path used for
 * rule matching. Both are cut back to a frame's saved length before each child name is appended.
 * Rules live in `levels` and `repos`, which are pushed when a frame opens and popped when it
 * closes. A directory is only marked pending when it is returned, and is opened on the following
 * call, so the views in the returned entry stay valid until then.
 */
#include "platform/fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/fs/beneath.hpp"
#include "platform/fs/dir_reader.hpp"
#include "platform/fs/ignore.hpp"

namespace ovrin::fs {
namespace {

// Maps stat mode bits to a FileKind; sockets, FIFOs and devices all become kOther.
FileKind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return FileKind::kFile;
  if (S_ISDIR(m)) return FileKind::kDir;
  if (S_ISLNK(m)) return FileKind::kSymlink;
  return FileKind::kOther;
}

// Reads `name` relative to `dir_fd` into the shared `buf` and parses it. A failed read and a file
// without rules both give nullopt, so callers only need to test for presence.
std::optional<IgnoreMatcher> read_rules(int dir_fd, const char* name, std::string& buf) {
  if (detail::read_file_at(dir_fd, name, buf) != 0) return std::nullopt;
  IgnoreMatcher m = IgnoreMatcher::parse(buf);
  if (m.empty()) return std::nullopt;
  return m;
}

// The repository's info/exclude; `.git` may be a directory or a file naming the git directory.
std::optional<IgnoreMatcher> read_exclude(int dir_fd, std::string& buf) {
  struct stat st;
  // Without AT_SYMLINK_NOFOLLOW, a `.git` that is a symlink is judged by its target.
  if (::fstatat(dir_fd, ".git", &st, 0) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return read_rules(dir_fd, ".git/info/exclude", buf);
  // rfind with position 0 is a prefix test for "gitdir:".
  if (detail::read_file_at(dir_fd, ".git", buf) != 0 || buf.rfind("gitdir:", 0) != 0) {
    return std::nullopt;
  }
  // 7 is the length of "gitdir:". Leading blanks and trailing line ends and spaces are stripped
  // from the remainder.
  std::string dir = buf.substr(7);
  while (!dir.empty() && (dir.front() == ' ' || dir.front() == '\t')) dir.erase(0, 1);
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r' || dir.back() == ' ')) {
    dir.pop_back();
  }
  if (dir.empty()) return std::nullopt;
  return read_rules(dir_fd, (dir + "/info/exclude").c_str(), buf);
}

}  // namespace

// Everything a walk keeps between next() calls; Walker only forwards to it.
struct Walker::State {
  // The ignore files of one directory.
  struct Level {
    std::size_t base;  // length of the directory's path in match_
    std::optional<IgnoreMatcher> dot_ignore;
    std::optional<IgnoreMatcher> git_ignore;
  };
  // A git repository: its root, its exclude file, and the first level that belongs to it.
  struct Repo {
    // Length of `match` that names the repository root; its exclude file and the global file are
    // matched relative to it.
    std::size_t base;
    std::optional<IgnoreMatcher> exclude;
    // Size of `levels` when the repository was pushed. Git rules are read only from levels at or
    // after this index, so .gitignore files above a nested repository do not count inside it.
    std::size_t first_level;
  };
  // One open directory. path_len and match_len are the lengths of `path` and `match` that name it,
  // and each child name is appended after them. `next` indexes the listing. The two flags tell
  // pop_frame what to undo.
  struct Frame {
    int fd = -1;
    std::size_t path_len = 0;
    std::size_t match_len = 0;
    std::size_t depth = 0;
    std::size_t next = 0;
    bool level_pushed = false;
    bool repo_pushed = false;
    detail::DirListing listing;
  };

  State(std::string r, WalkOptions o, GitUserEnv e)
      : root(std::move(r)), opts(std::move(o)), env(std::move(e)) {}
  // Only frames[0, top) still hold open descriptors; pop_frame has already closed the others and
  // set them to -1.
  ~State() {
    for (std::size_t i = 0; i < top; ++i) ::close(frames[i].fd);
  }

  std::string root;
  WalkOptions opts;
  GitUserEnv env;
  bool started = false;
  bool pending = false;  // the entry just returned is a directory to enter
  // pending_name points either at `root` or into the parent frame's listing, which stays unchanged
  // until the child frame is opened.
  int pending_fd = AT_FDCWD;
  const char* pending_name = nullptr;
  std::size_t pending_depth = 0;

  std::string path;   // display path of the current entry
  std::string match;  // real absolute path of the current entry ("" for "/"), for rule matching
  std::deque<Frame> frames;  // frames[0, top) are open; later ones keep their buffers
  std::size_t top = 0;
  std::vector<Level> levels;
  std::vector<Repo> repos;
  std::optional<IgnoreMatcher> global;
  // The global excludes file is looked up at most once, when the first repository is seen, even if
  // it turns out to be absent.
  bool global_loaded = false;
  std::vector<char> scratch;
  std::string file_buf;

  // Current entry relative to the directory whose match length is `base`; the +1 skips the
  // separator. Example: base 7 for "/t/repo" and match "/t/repo/sub/b.log" give "sub/b.log".
  std::string_view rel(std::size_t base) const {
    return std::string_view(match).substr(base + 1);
  }

  // The first rule set that gives a decision wins. Global excludes are consulted only inside a
  // repository, and only the innermost repository counts. `is_dir` lets patterns that apply to
  // directories only take effect.
  bool ignored(bool is_dir) const {
    // .ignore files take precedence over git's; within each kind the deepest file decides.
    for (std::size_t i = levels.size(); i-- > 0;) {
      const Level& l = levels[i];
      if (!l.dot_ignore) continue;
      IgnoreMatch m = l.dot_ignore->match(rel(l.base), is_dir);
      if (m != IgnoreMatch::kNone) return m == IgnoreMatch::kIgnore;
    }
    if (repos.empty()) return false;
    const Repo& repo = repos.back();
    for (std::size_t i = levels.size(); i-- > repo.first_level;) {
      const Level& l = levels[i];
      if (!l.git_ignore) continue;
      IgnoreMatch m = l.git_ignore->match(rel(l.base), is_dir);
      if (m != IgnoreMatch::kNone) return m == IgnoreMatch::kIgnore;
    }
    for (const auto* rules : {&repo.exclude, &global}) {
      if (!*rules) continue;
      IgnoreMatch m = (*rules)->match(rel(repo.base), is_dir);
      if (m != IgnoreMatch::kNone) return m == IgnoreMatch::kIgnore;
    }
    return false;
  }

  // first_level is taken before this directory's own level is pushed, so that level's .gitignore
  // belongs to the new repository.
  void push_repo(int dir_fd) {
    if (!global_loaded) {
      global_loaded = true;
      std::string p = global_excludes_path(env);
      if (!p.empty()) global = read_rules(AT_FDCWD, p.c_str(), file_buf);
    }
    repos.push_back({match.size(), read_exclude(dir_fd, file_buf), levels.size()});
  }

  // The ignore files of the directories above the root, outermost first.
  void load_ancestors() {
    // Positions of every '/' in match, innermost first. Example: "/t/repo/sub" gives {7, 2, 0},
    // which name "/t/repo", "/t" and "/". The root itself is excluded because open_frame loads its
    // rules.
    std::vector<std::size_t> ends;  // lengths of match that name each ancestor
    for (std::size_t i = match.size(); i > 0;) {
      i = match.rfind('/', i - 1);
      if (i == std::string::npos) break;
      ends.push_back(i);
    }
    const std::string full = match;
    std::vector<int> fds;
    // Only the innermost ancestor holding a `.git` of any type, symlink included, becomes the
    // repository.
    std::size_t repo_at = ends.size();  // index into ends of the nearest repository root
    for (std::size_t k = 0; k < ends.size(); ++k) {
      std::string dir = ends[k] == 0 ? "/" : full.substr(0, ends[k]);
      fds.push_back(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (repo_at == ends.size() && fds.back() >= 0 &&
          ::fstatat(fds.back(), ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        repo_at = k;
      }
    }
    // Outermost first, so deeper levels end up later in `levels`, where ignored() looks first. The
    // levels and repos pushed here are never popped and last for the whole walk.
    for (std::size_t k = ends.size(); k-- > 0;) {
      const int fd = fds[k];
      if (fd < 0) continue;
      match.resize(ends[k]);
      if (k == repo_at) push_repo(fd);
      Level l{match.size(), read_rules(fd, ".ignore", file_buf), std::nullopt};
      // .gitignore files are read only in the repository root and in the directories between it
      // and the walk root.
      if (k <= repo_at && repo_at < ends.size()) {
        l.git_ignore = read_rules(fd, ".gitignore", file_buf);
      }
      if (l.dot_ignore || l.git_ignore) levels.push_back(std::move(l));
      ::close(fd);
    }
    match = full;
  }

  // Enters the directory whose paths are in `path` and `match`. An error leaves no frame
  // when the directory cannot be opened, and a frame with what was read otherwise.
  std::optional<IoError> open_frame(int parent_fd, const char* name, std::size_t depth,
                                    bool follow) {
    // Only the root is followed. Below it, O_NOFOLLOW makes the open fail rather than follow an
    // entry that has been replaced by a link since it was listed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = ::openat(parent_fd, name, flags);
    if (fd < 0) return IoError::last(path);
    // Below the root nothing is followed; the root itself is checked where it really is.
    if (follow && !opts.confine_to.empty() && !is_within(real_dir_path(fd), opts.confine_to)) {
      ::close(fd);
      return IoError::from_code(EXDEV, path);
    }
    // Frames past `top` are reused, so their listing buffers keep their capacity.
    if (top == frames.size()) frames.emplace_back();
    Frame& f = frames[top++];
    f.fd = fd;
    f.path_len = path.size();
    f.match_len = match.size();
    f.depth = depth;
    f.next = 0;
    f.level_pushed = false;
    f.repo_pushed = false;
    f.listing.clear();
    // A read error still leaves the frame with whatever was listed; the error is returned only
    // after sorting and rule loading.
    int err = detail::read_dir(fd, f.listing, scratch);
    if (opts.sort_by_name) f.listing.sort_by_name();
    if (opts.use_ignore_files) load_level(f);
    if (err != 0) return IoError::from_code(err, path);
    return std::nullopt;
  }

  // Checks for rule files using names from the listing rather than extra stat calls. A .gitignore
  // is read only when a repository is active here or above.
  void load_level(Frame& f) {
    bool has_git = false, has_gitignore = false, has_ignore = false;
    for (const auto& e : f.listing.entries) {
      const char* n = f.listing.c_name(e);
      if (n[0] != '.') continue;
      std::string_view nm(n, e.size);
      has_git |= nm == ".git";
      has_gitignore |= nm == ".gitignore";
      has_ignore |= nm == ".ignore";
    }
    if (has_git) {
      push_repo(f.fd);
      f.repo_pushed = true;
    }
    Level l{match.size(), std::nullopt, std::nullopt};
    if (has_ignore) l.dot_ignore = read_rules(f.fd, ".ignore", file_buf);
    if (has_gitignore && !repos.empty()) l.git_ignore = read_rules(f.fd, ".gitignore", file_buf);
    if (l.dot_ignore || l.git_ignore) {
      levels.push_back(std::move(l));
      f.level_pushed = true;
    }
  }

  // Undoes exactly what load_level pushed; frames nest, so the popped level and repo are always
  // the last ones.
  void pop_frame() {
    Frame& f = frames[--top];
    ::close(f.fd);
    f.fd = -1;
    if (f.level_pushed) levels.pop_back();
    if (f.repo_pushed) repos.pop_back();
  }

  // stat follows links, so a root that links to a directory is reported and walked as a directory.
  // Example name: "/t/repo/" gives "repo"; "/" stays "/". The path keeps the root exactly as
  // given.
  std::optional<Result<WalkEntry, IoError>> start() {
    started = true;
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
      return Result<WalkEntry, IoError>(unexpected(IoError::last(root)));
    }
    path = root;
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
      name.remove_prefix(slash + 1);
    }
    const FileKind kind = kind_of_mode(st.st_mode);
    // max_depth 0 returns the root alone.
    if (kind == FileKind::kDir && (!opts.max_depth || *opts.max_depth > 0)) {
      pending = true;
      pending_fd = AT_FDCWD;
      pending_name = root.c_str();
      pending_depth = 0;
    }
    return Result<WalkEntry, IoError>(WalkEntry{path, name, kind, 0, AT_FDCWD, root.c_str()});
  }

  // `match` becomes the root's real path, or the root as given if realpath fails. "/" becomes ""
  // so that children read "/x" rather than "//x". Ancestor rules are loaded before the root's own
  // level is pushed.
  std::optional<Result<WalkEntry, IoError>> enter_pending() {
    pending = false;
    const bool is_root = pending_depth == 0;
    if (is_root) {
      if (char* real = ::realpath(root.c_str(), nullptr)) {
        match = real;
        std::free(real);
      } else {
        match = root;
      }
      if (match == "/") match.clear();
      if (opts.use_ignore_files) load_ancestors();
    }
    // If the open fails, no frame is pushed, so the next call goes on with the parent's remaining
    // entries.
    if (auto err = open_frame(pending_fd, pending_name, pending_depth, is_root)) {
      return Result<WalkEntry, IoError>(unexpected(std::move(*err)));
    }
    return std::nullopt;
  }

  std::optional<Result<WalkEntry, IoError>> next() {
    if (!started) return start();
    if (pending) {
      if (auto err = enter_pending()) return err;
    }
    while (top > 0) {
      Frame& f = frames[top - 1];
      if (f.next == f.listing.entries.size()) {
        pop_frame();
        continue;
      }
      const auto& e = f.listing.entries[f.next++];
      const char* c_name = f.listing.c_name(e);
      const std::string_view name(c_name, e.size);
      path.resize(f.path_len);
      // `path` gets no extra separator when the root already ends in '/'; `match` always does.
      if (!path.empty() && path.back() != '/') path += '/';
      path.append(name);
      match.resize(f.match_len);
      match += '/';
      match.append(name);

      FileKind kind;
      switch (e.type) {
        case DT_REG: kind = FileKind::kFile; break;
        case DT_DIR: kind = FileKind::kDir; break;
        case DT_LNK: kind = FileKind::kSymlink; break;
        // Some filesystems leave d_type unset, so the entry is stat'ed without following links.
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(f.fd, c_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            return Result<WalkEntry, IoError>(unexpected(IoError::last(path)));
          }
          kind = kind_of_mode(st.st_mode);
          break;
        }
        default: kind = FileKind::kOther; break;
      }
      const bool is_dir = kind == FileKind::kDir;
      // The name filter applies only to entries that are not directories, so filtered walks still
      // descend.
      if (!is_dir && opts.file_name_filter && !opts.file_name_filter->matches(name)) continue;
      if (opts.use_ignore_files) {
        if (is_dir && name == ".git") continue;
        if ((!levels.empty() || !repos.empty()) && ignored(is_dir)) continue;
      }
      const std::size_t depth = f.depth + 1;
      // A directory at depth equal to max_depth is returned but not entered. Example: with
      // max_depth 1, the root's subdirectories are listed and their contents are not.
      if (is_dir && (!opts.max_depth || depth < *opts.max_depth)) {
        pending = true;
        pending_fd = f.fd;
        pending_name = c_name;
        pending_depth = depth;
      }
      return Result<WalkEntry, IoError>(WalkEntry{
          path, std::string_view(path).substr(path.size() - name.size()), kind, depth, f.fd,
          c_name});
    }
    return std::nullopt;
  }
};

// Only stores its arguments; State does no I/O before the first next().
Walker::Walker(std::string root, WalkOptions options, GitUserEnv env)
    : s_(std::make_unique<State>(std::move(root), std::move(options), std::move(env))) {}
// Defaulted here, where State is complete, as std::unique_ptr requires of its deleter.
Walker::~Walker() = default;
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;

std::optional<Result<WalkEntry, IoError>> Walker::next() { return s_->next(); }

}  // namespace ovrin::fs

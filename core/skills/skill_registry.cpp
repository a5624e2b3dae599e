/*
 * Implements the skill registry and the directory walk behind its loads. find_skill_files lists
 * markdown files through collect, following links and entering each directory once by device and
 * inode, then sorts them component-wise. load_from_dir reads each file through read_skill_file,
 * parses it, warns when the name is already present and stores it through register_checked.
 * register_checked consults the validator slot before register_skill takes the map's lock.
 * Lookups, fork and the prompt section take the map's lock shared, and instruction_skills_allow
 * builds the tool gate from by_kind.
 */
#include "core/skills/skill_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "core/skills/builtin.hpp"
#include "platform/log/log.hpp"
#include "platform/text/front_matter.hpp"

namespace ovrin::code {
namespace {

namespace stdfs = std::filesystem;

// Component by component, each as bytes: the same as comparing the texts with the separator
// below every other byte (the paths are joined from listed names, so no separator repeats).
bool path_less(const stdfs::path& a, const stdfs::path& b) {
  // Worked case: "a/SKILL.md" against "a-b/SKILL.md" first differ at index 1, '/' against '-'.
  // Plain byte order would put '-' (0x2D) before '/' (0x2F), but here the '/' side wins, so
  // directory "a" sorts before "a-b", as a component compare gives.
  const std::string& x = a.native();
  const std::string& y = b.native();
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] == '/') return true;
    if (y[i] == '/') return false;
    return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
  }
  // When one text is a prefix of the other, the shorter comes first, so "a" precedes "a/b".
  return x.size() < y.size();
}

bool has_md_extension(std::string_view name) {
  // Only the last dot counts, so "x.tar.md" qualifies; the compare is case-sensitive, so
  // "UPPER.MD" does not.
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension, so ".md" alone is not taken.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "md";
}

// Identifies a directory by device and inode, whatever path reached it; the defaulted three-way
// compare gives the ordering std::set needs.
struct DirId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DirId&) const = default;
};

// Closes the stream on every return path of collect, including early error returns and OVRIN_TRY
// propagation; copying is deleted, so the stream is closed once.
class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  ~DirCloser() {
    if (d_) ::closedir(d_);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* d_;
};

// The bytes of a skill file, unless it is larger than `limit`. Opened without blocking, so a
// FIFO cannot hang the load; only regular files are read.
struct SkillFileBytes {
  // True means the bytes were not kept because the file exceeded the limit.
  bool too_large = false;
  std::string bytes;
};

Result<SkillFileBytes, GeneralError> read_skill_file(const stdfs::path& path,
                                                     std::uintmax_t limit) {
  // With O_NONBLOCK, a read-only open of a FIFO returns at once instead of waiting for a writer;
  // the type check then runs on this same descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(GeneralError::from_io(IoError::last(path.native())));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return unexpected(GeneralError::from_io(IoError::last(path.native())));
  if (!S_ISREG(st.st_mode)) return unexpected(GeneralError("not a regular file: " + display_path(path)));
  SkillFileBytes out;
  // Set before the size checks so both early returns at the limit carry it; it is cleared only
  // once the whole file has been read within the limit.
  out.too_large = true;
  // With kMaxSkillFileBytes as the limit (4u << 20 = 4194304), a file of 4194305 bytes returns
  // here without a single read.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return out;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // Reads until read() returns 0 rather than trusting st_size, since the file may change after
  // fstat. A grown file gets 4096 more bytes of room each time the buffer fills, and the limit is
  // rechecked after every read.
  while (true) {
    if (got == bytes.size()) bytes.resize(bytes.size() + 4096);  // grown since the fstat
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return unexpected(GeneralError::from_io(IoError::last(path.native())));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > limit) return out;
  }
  // Trims the room added for growth, or the shortfall of a shrunk file, to the bytes actually
  // read.
  bytes.resize(got);
  out.too_large = false;
  out.bytes = std::move(bytes);
  return out;
}

Result<void, GeneralError> collect(const stdfs::path& dir, std::vector<stdfs::path>& out,
                                   std::set<DirId>& entered) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return unexpected(GeneralError("Failed to read directory: " + display_path(dir),
                                   GeneralError::from_io(IoError::last(dir.native()))));
  }
  DirCloser closer(d);
  // A directory reached a second time (a link cycle, two links to one place) is skipped.
  struct stat self{};
  // If fstat fails, the directory is walked without being recorded. insert's second is false when
  // the id was already there, so a link back to an ancestor, or a second link to one directory,
  // ends that branch with success.
  if (::fstat(::dirfd(d), &self) == 0 && !entered.insert(DirId{self.st_dev, self.st_ino}).second)
    return {};

  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (true) {
    // errno is cleared first because readdir returns null both at the end and on error; only a
    // nonzero errno afterwards means failure.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return unexpected(GeneralError::from_io(IoError::last(dir.native())));
      break;
    }
    std::string_view name = e->d_name;
    // Skipping these keeps the walk from re-entering the directory itself or its parent by name.
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_type});
  }

  const int at = ::dirfd(d);
  for (const Entry& e : entries) {
    stdfs::path path = dir / e.name;
    // A directory's own "SKILL.md" is among its markdown files, so listing the directory
    // finds it; only links and unknown types need a look at what they lead to.
    bool is_dir = e.type == DT_DIR;
    if (e.type == DT_LNK || e.type == DT_UNKNOWN) {
      struct stat st{};
      // Flags 0 make fstatat follow the link, so a link to a directory is walked. A link whose
      // target cannot be stat'ed counts as no directory and is kept only if its name ends in
      // ".md", to fail later when read.
      is_dir = ::fstatat(at, e.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // A subdirectory's error ends the whole walk and is returned as is.
      OVRIN_TRY(collect(path, out, entered));
    } else if (has_md_extension(e.name)) {
      out.push_back(std::move(path));
    }
  }
  return {};
}

}  // namespace

std::string_view skill_validation_kind_name(SkillValidationKind kind) {
  switch (kind) {
    case SkillValidationKind::InvalidName: return "InvalidName";
    case SkillValidationKind::ContentTooLarge: return "ContentTooLarge";
    case SkillValidationKind::DangerousTools: return "DangerousTools";
    case SkillValidationKind::ReservedName: return "ReservedName";
    case SkillValidationKind::PromptInjection: return "PromptInjection";
  }
  // Reached only for a value outside the enumerators, which then prints as "InvalidName".
  return "InvalidName";
}

std::string SkillValidationError::to_string() const {
  return std::string(skill_validation_kind_name(kind)) + ": " + message;
}

// Each slot is its own heap object with its own lock, so readers of one slot never wait on writers
// of another.
SkillRegistry::SkillRegistry()
    : skills_(std::make_shared<Skills>()),
      validator_(std::make_shared<ValidatorSlot>()),
      filter_(std::make_shared<FilterSlot>()) {}

SkillRegistryHandle SkillRegistry::create() { return std::make_shared<SkillRegistry>(); }

SkillRegistryHandle SkillRegistry::with_builtins() {
  // Parsed once per process: the records are immutable, so every registry may share them, and
  // an agent or session made afresh parses no YAML.
  static const std::vector<SkillHandle> parsed = skills::builtin::builtin_skills();
  SkillRegistryHandle r = create();
  // Each registry gets its own map holding the shared handles, so registering into one built-in
  // registry leaves the others as they were.
  for (const SkillHandle& skill : parsed) r->register_skill(skill);
  return r;
}

void SkillRegistry::register_skill(SkillHandle skill) {
  if (!skill) return;
  std::unique_lock lock(skills_->mu);
  // The key is copied out before the handle is moved into the map; insert_or_assign then replaces
  // any skill of the same name.
  std::string name = skill->name;
  skills_->by_name.insert_or_assign(std::move(name), std::move(skill));
}

Result<void, SkillValidationError> SkillRegistry::register_checked(SkillHandle skill) {
  if (!skill) return {};
  {
    // The validator runs under the slot's shared lock, which is released before register_skill
    // takes the map's lock, so the two locks are never held together here.
    std::shared_lock lock(validator_->mu);
    if (validator_->validator) {
      auto checked = validator_->validator->validate(*skill);
      if (!checked) return unexpected(std::move(checked).error());
    }
  }
  register_skill(std::move(skill));
  return {};
}

SkillHandle SkillRegistry::get(std::string_view name) const {
  std::shared_lock lock(skills_->mu);
  // The map's transparent comparator lets a string_view be looked up without building a string;
  // matching is exact, so "Code-Review" does not find "code-review".
  auto it = skills_->by_name.find(name);
  return it == skills_->by_name.end() ? nullptr : it->second;
}

std::vector<SkillHandle> SkillRegistry::list() const {
  std::shared_lock lock(skills_->mu);
  std::vector<SkillHandle> out;
  out.reserve(skills_->by_name.size());
  // std::map iterates in key order, which for std::string is byte order, so "Alpha" comes before
  // "beta".
  for (const auto& [name, skill] : skills_->by_name) out.push_back(skill);
  return out;
}

std::vector<SkillHandle> SkillRegistry::by_kind(SkillKind kind) const {
  std::shared_lock lock(skills_->mu);
  std::vector<SkillHandle> out;
  // Same name order as list(), taken as a snapshot under the shared lock.
  for (const auto& [name, skill] : skills_->by_name) {
    if (skill->kind == kind) out.push_back(skill);
  }
  return out;
}

SkillRegistryHandle SkillRegistry::fork() const {
  // create() gives fresh slots, so the copy's map and slots are new objects holding the same
  // skill, validator and filter handles, and later changes to either registry do not reach the
  // other. Each source slot is locked shared on its own, one after another.
  SkillRegistryHandle copy = create();
  {
    std::shared_lock lock(skills_->mu);
    copy->skills_->by_name = skills_->by_name;
  }
  {
    std::shared_lock lock(validator_->mu);
    copy->validator_->validator = validator_->validator;
  }
  {
    std::shared_lock lock(filter_->mu);
    copy->filter_->filter = filter_->filter;
  }
  return copy;
}

void SkillRegistry::set_validator(SkillValidatorHandle validator) {
  std::unique_lock lock(validator_->mu);
  validator_->validator = std::move(validator);
}

void SkillRegistry::set_prompt_filter(SkillPromptFilterHandle filter) {
  std::unique_lock lock(filter_->mu);
  filter_->filter = std::move(filter);
}

Result<std::size_t, GeneralError> SkillRegistry::load_from_dir(const stdfs::path& dir,
                                                               std::vector<std::string>* dropped) {
  struct stat st{};
  // Any stat failure, not only a missing path, gives 0 without a log line; stat follows links, so
  // a link to a directory is loaded.
  if (::stat(dir.c_str(), &st) != 0) return std::size_t{0};
  if (!S_ISDIR(st.st_mode))
    return unexpected(GeneralError("Path is not a directory: " + display_path(dir)));

  std::vector<stdfs::path> files;
  // The whole tree is listed before any file is registered, so a listing error leaves the registry
  // untouched.
  OVRIN_TRY(find_skill_files(dir, files));

  std::size_t count = 0;
  for (const stdfs::path& file : files) {
    const std::string shown = display_path(file);
    const bool named_skill = file.filename() == "SKILL.md";
    // Only a file meant as a skill is reported in `dropped`; the debug log records every skip
    // either way.
    auto drop = [&](bool meant_as_skill, const std::string& why) {
      if (dropped && meant_as_skill) dropped->push_back(shown + ": " + why);
    };
    auto bytes = read_skill_file(file, kMaxSkillFileBytes);
    if (!bytes) {
      OVRIN_DEBUG(kSkillRegistryLogTarget, "Skipped {}: {}", shown, bytes.error().short_form());
      drop(named_skill, bytes.error().short_form());
      continue;
    }
    if (bytes->too_large) {
      OVRIN_DEBUG(kSkillRegistryLogTarget, "Skipped {}: file larger than 4 MiB", shown);
      drop(named_skill, "file larger than 4 MiB");
      continue;
    }
    auto skill = Skill::from_bytes(file, bytes->bytes);
    if (!skill) {
      OVRIN_DEBUG(kSkillRegistryLogTarget, "Skipped {}: {}", shown, skill.error().short_form());
      // A failed parse counts as meant when the file is a SKILL.md or its text has front matter,
      // so a plain note without front matter is not reported.
      drop(named_skill || text::split_front_matter(bytes->bytes).has_value(),
           skill.error().short_form());
      continue;
    }
    // The warning comes before validation, so a refused duplicate logs both the warning and the
    // refusal, and the earlier skill stays.
    if (get(skill->name)) {
      OVRIN_LOG(log::Level::Warn, kSkillRegistryLogTarget)
          .field("skill", skill->name)
          .field("path", shown)
          .message("Duplicate skill name encountered during directory load — overriding "
                   "previous definition");
    }
    auto registered = register_checked(std::make_shared<const Skill>(std::move(*skill)));
    if (!registered) {
      OVRIN_WARN(kSkillRegistryLogTarget, "Skill validation failed for {}: {}", shown,
                 registered.error().to_string());
      drop(true, registered.error().to_string());
      continue;
    }
    // Overrides count too: two files naming "x" add 2.
    ++count;
  }
  return count;
}

std::string SkillRegistry::system_prompt_section() const {
  std::string lines;
  {
    // The map lock is taken before the filter lock, both shared. The filter is asked with the map
    // key, while the line shows the skill's own name.
    std::shared_lock map_lock(skills_->mu);
    std::shared_lock filter_lock(filter_->mu);
    for (const auto& [name, skill] : skills_->by_name) {
      if (skill->kind == SkillKind::Persona) continue;
      if (filter_->filter && filter_->filter->excludes(name)) continue;
      lines += "- **" + skill->name + "**: " + skill->description + "\n";
    }
  }
  // With no line at all, the header is left out too, giving "".
  if (lines.empty()) return {};
  return std::string(kSkillsSectionHeader) + lines;
}

Result<void, GeneralError> find_skill_files(const stdfs::path& dir,
                                            std::vector<stdfs::path>& out) {
  std::set<DirId> entered;
  OVRIN_TRY(collect(dir, out, entered));
  // All of `out`, including entries the caller put there before, is sorted; std::unique then drops
  // only neighbouring equal paths, which the sort has brought together.
  std::sort(out.begin(), out.end(), path_less);
  out.erase(std::unique(out.begin(), out.end(),
                        [](const stdfs::path& a, const stdfs::path& b) {
                          return a.native() == b.native();
                        }),
            out.end());
  return {};
}

bool instruction_skills_allow(const SkillRegistry& registry, std::string_view tool_name) {
  std::vector<SkillHandle> skills = registry.by_kind(SkillKind::Instruction);
  const auto restricts = [](const SkillHandle& s) { return s && s->allowed_tools.has_value(); };
  // With no instruction skill at all, or none carrying an allowed-tools list, every tool is
  // allowed.
  if (std::none_of(skills.begin(), skills.end(), restricts)) return true;
  // Otherwise one instruction skill that allows the tool is enough; null handles count for neither
  // test.
  return std::any_of(skills.begin(), skills.end(), [tool_name](const SkillHandle& s) {
    return s && s->allows_tool(tool_name);
  });
}

}  // namespace ovrin::code

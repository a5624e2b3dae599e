// Where a path leads, worked out one component at a time as the kernel walks it, so that a
// check of the path and the open that follows agree. Blocking (it looks at each component);
// thread-safe.
#pragma once

#include <filesystem>
#include <optional>

namespace ovrin::fs {

// Symbolic links followed at most in one resolution (the kernel's own limit).
inline constexpr int kMaxLinkHops = 40;

// `path` (absolute) with every symbolic link on the way followed (the last component's only
// when `follow_final`; a component followed by "/" or "." is not last) and "." and ".."
// applied in order. A component that does not exist, or sits below one that is not a
// directory, is taken as a directory still to be made, as a write makes it: the components
// after it are joined as written and ".." comes back over it. The result is absolute and
// lexically normal; it has no length limit of its own, as only the real part is looked up.
// Nothing when the path cannot be told: a relative path, a NUL byte, a chain of more than
// kMaxLinkHops links, or a lookup that fails otherwise (a folder that may not be searched).
std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& path,
                                                   bool follow_final = true);

}  // namespace ovrin::fs

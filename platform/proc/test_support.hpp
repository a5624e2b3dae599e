// Helpers shared by the process tests: spawning a command that must start, reading a child's
// state without reaping it, and listing the live members of a process group from /proc.
// Test-only.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/proc/spawn.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::proc::testing {

using rt::testing::eventually;
using rt::testing::run;

inline std::unique_ptr<Child> start(const Command& command) {
  auto child = spawn(command);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().message_with_path());
  return std::move(*child);
}

// Field 3 (state) and field 5 (process group) of /proc/<pid>/stat; false if it is gone.
inline bool read_stat(int pid, char& state, int& pgrp) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  std::size_t close = line.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return false;
  int ppid = 0;
  return std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3;
}

// Processes of group `pgid` that still run (zombies, which only need reaping, do not count).
inline std::vector<int> live_members(int pgid) {
  std::vector<int> live;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return live;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    char state = 0;
    int pgrp = 0;
    if (read_stat(static_cast<int>(pid), state, pgrp) && pgrp == pgid && state != 'Z' &&
        state != 'X') {
      live.push_back(static_cast<int>(pid));
    }
  }
  closedir(dir);
  return live;
}

// True while `pid` is a child of this process that has not been reaped (running or zombie).
inline bool unreaped_child(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Nothing of the child is left: it has been reaped and no process of its group still runs.
inline bool all_gone(int pid) {
  return eventually([pid] { return !unreaped_child(pid) && live_members(pid).empty(); });
}

}  // namespace ovrin::proc::testing

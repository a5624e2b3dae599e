// Helpers of the MCP client's tests: the scripted stdio server, a spawner that remembers the
// processes it started, and checks that they are gone. Test-only.
#pragma once

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/records/mcp_config.hpp"
#include "platform/proc/spawn.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code::mcp_testing {

// Builds the fixture's argument list: the fixture path, the mode, then the log path only when one
// is given, so an empty log adds no argument.
inline std::vector<std::string> fixture_args(const std::string& mode, const std::string& log = {}) {
  std::vector<std::string> args = {OVRIN_MCP_STDIO_FIXTURE, mode};
  if (!log.empty()) args.push_back(log);
  return args;
}

inline McpServerConfig stdio_server(const std::string& name, const std::string& mode,
                                    const std::string& log = {}, uint64_t timeout_secs = 30) {
  McpServerConfig c;
  c.name = name;
  c.transport = StdioTransportConfig{"python3", fixture_args(mode, log)};
  c.tool_timeout_secs = timeout_secs;
  return c;
}

// Spawns through proc::spawn and keeps the pid of each child that started; a failed spawn records
// nothing. The mutex lets spawns and pids() run on different threads, and pids() returns a copy of
// the list.
class RecordingSpawner final : public proc::Spawner {
 public:
  Result<std::unique_ptr<proc::Child>, IoError> spawn(const proc::Command& command) override {
    auto child = proc::spawn(command);
    if (child) {
      std::lock_guard lock(mu_);
      pids_.push_back((*child)->pid());
    }
    return child;
  }
  std::vector<int> pids() const {
    std::lock_guard lock(mu_);
    return pids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> pids_;
};

// The process is gone and reaped.
inline bool gone(int pid) {
  // kill with signal 0 only checks whether the pid exists. A zombie still exists, so ESRCH appears
  // only once the process has been reaped.
  return rt::testing::eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

inline std::string temp_file(const std::string& stem) {
  // The pid and a counter shared by all callers in the process keep names apart across calls and
  // across concurrent test processes. No file is created here.
  static std::atomic<int> n{0};
  auto dir = std::filesystem::temp_directory_path();
  return (dir / (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++))).string();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ovrin::code::mcp_testing

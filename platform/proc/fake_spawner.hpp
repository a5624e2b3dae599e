// FakeSpawner: a Spawner for tests of code that runs programs. It records every Command and
// hands out scripted children: fixed stdout and stderr bytes and a fixed exit status, or a child
// that runs (streams open, no exit) until it is killed. Only piped streams are handed out, as
// with real children; pid() is 0. Thread-safe; children may outlive the spawner.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/child.hpp"

namespace ovrin::proc {

struct FakeRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
  ExitStatus status;
  bool runs_until_killed = false;      // the bytes are written, then nothing until kill()
  std::optional<IoError> spawn_error;  // spawn() fails with this instead
};

class FakeSpawner : public Spawner {
 public:
  FakeSpawner();

  // The next spawn() plays `run`; scripts are used in order. Without one, a child exits with 0
  // and writes nothing.
  void script(FakeRun run);

  // Every command passed to spawn(), failed ones included.
  std::vector<Command> commands() const;
  // How many children were killed: kill(), or destroyed while still running.
  std::size_t kills() const;
  // What was written to the stdin of the `index`-th child spawned (counting from 0).
  std::string stdin_of(std::size_t index) const;

  Result<std::unique_ptr<Child>, IoError> spawn(const Command& command) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ovrin::proc

// Child and Spawner: the seam between code that runs programs and the operating system. A Child
// is one started process, the leader of its own process group; a Spawner starts them. Tests pass
// a fake Spawner (fake_spawner.hpp); production code gets os_spawner() (spawn.hpp).
// A Child is driven by one task at a time, except kill(), which may be called from any thread.
#pragma once

#include <memory>
#include <optional>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"
#include "platform/proc/command.hpp"
#include "platform/proc/exit_status.hpp"
#include "platform/proc/stream.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::proc {

class Child {
 public:
  // Ends every process still in the child's group (SIGKILL) and reaps the child, so nothing it
  // started outlives the object: neither a running process nor a zombie.
  virtual ~Child() = default;

  // The process id, which is also the id of its process group.
  virtual int pid() const = 0;

  // The parent's ends of the piped streams, each handed out once; null when the stream was not
  // piped or was already taken. Dropping an end closes it.
  virtual std::unique_ptr<WriteStream> take_stdin() = 0;
  virtual std::unique_ptr<ReadStream> take_stdout() = 0;
  virtual std::unique_ptr<ReadStream> take_stderr() = 0;

  // Waits until the child has exited (it may be waited for again; the status stays). The child
  // stays a zombie until the object is destroyed, so its process group id cannot be reused by
  // an unrelated process while kill() may still target it.
  virtual rt::Task<Result<ExitStatus, IoError>> wait() = 0;
  // The exit status if the child has exited, without waiting.
  virtual Result<std::optional<ExitStatus>, IoError> try_wait() = 0;

  // Sends SIGKILL to the whole process group: the child and whatever it started that stayed in
  // its group. Harmless after the child exited. Thread-safe.
  virtual void kill() = 0;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts `command`. Fails with the system's error when the program cannot be found or run or
  // the working directory does not exist (IoError::path names the program or the directory).
  virtual Result<std::unique_ptr<Child>, IoError> spawn(const Command& command) = 0;
};

}  // namespace ovrin::proc

/*
 * Implements the test Spawner. spawn() records each command in state shared with every child,
 * takes the next scripted run, and builds a FakeChild whose piped streams are in-memory readers
 * and writers. A Life object shared between a child and its readers holds a cancellation token.
 * For a child that runs until killed, wait() and any reader that has given out all its bytes wait
 * on that token, and kill() cancels it. Stdin writes go into the shared state at the child's
 * index, so they can be read through the spawner even after the child is gone.
 */
#include "platform/proc/fake_spawner.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/runtime/cancel.hpp"

namespace ovrin::proc {

// Owned jointly by the spawner and every child through shared_ptr, so children may outlive the
// spawner. mu guards every field.
struct FakeSpawner::Shared {
  mutable std::mutex mu;
  std::deque<FakeRun> scripts;
  std::vector<Command> commands;
  std::vector<std::string> stdins;
  std::size_t kills = 0;
};

namespace {

// A child's life: `killed` is cancelled when it is killed, which ends its streams and its run.
struct Life {
  rt::CancellationToken killed;
  std::atomic<bool> was_killed{false};
  bool runs_until_killed = false;
  // A child with a scripted exit counts as ended from the start; a running child ends only once it
  // is killed.
  bool has_ended() const { return !runs_until_killed || was_killed.load(); }
};

class MemoryReader final : public ReadStream {
 public:
  MemoryReader(std::string bytes, std::shared_ptr<Life> life)
      : bytes_(std::move(bytes)), life_(std::move(life)) {}

  rt::Task<Result<std::size_t, IoError>> read_some(std::span<char> buf) override {
    // Out of bytes while the child still runs: wait for the kill. copy_out then returns 0, which
    // means end of input.
    if (pos_ == bytes_.size() && !life_->has_ended()) co_await life_->killed.cancelled();
    co_return copy_out(buf);
  }

  Result<std::optional<std::size_t>, IoError> try_read(std::span<char> buf) override {
    // Polling at the same point returns an empty optional, meaning nothing yet, rather than end of
    // input.
    if (pos_ == bytes_.size() && !life_->has_ended()) return std::optional<std::size_t>();
    return std::optional<std::size_t>(copy_out(buf));
  }

 private:
  std::size_t copy_out(std::span<char> buf) {
    // n is 0 once every byte has been handed out.
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::string bytes_;
  std::size_t pos_ = 0;
  std::shared_ptr<Life> life_;
};

class MemoryWriter final : public WriteStream {
 public:
  MemoryWriter(std::shared_ptr<FakeSpawner::Shared> shared, std::size_t index)
      : shared_(std::move(shared)), index_(index) {}

  rt::Task<Result<void, IoError>> write_all(std::string data) override {
    Result<void, IoError> written;
    if (closed_) {
      // Once close() has been called, writes fail with EBADF and nothing is recorded.
      written = unexpected(IoError::from_code(EBADF));
    } else {
      std::lock_guard lk(shared_->mu);
      // Writes are appended, so successive writes build up in order in this child's slot.
      shared_->stdins[index_] += data;
    }
    co_return written;
  }

  void close() override { closed_ = true; }

 private:
  std::shared_ptr<FakeSpawner::Shared> shared_;
  std::size_t index_;
  bool closed_ = false;
};

class FakeChild final : public Child {
 public:
  FakeChild(std::shared_ptr<FakeSpawner::Shared> shared, std::size_t index, const Command& command,
            FakeRun run)
      : shared_(std::move(shared)), life_(std::make_shared<Life>()), status_(run.status) {
    life_->runs_until_killed = run.runs_until_killed;
    // Streams are built only for piped modes; any other stream stays null, and its take_* call
    // returns null.
    if (command.stdin_mode == Stdio::pipe) stdin_ = std::make_unique<MemoryWriter>(shared_, index);
    if (command.stdout_mode == Stdio::pipe) {
      stdout_ = std::make_unique<MemoryReader>(std::move(run.stdout_bytes), life_);
    }
    if (command.stderr_mode == Stdio::pipe) {
      stderr_ = std::make_unique<MemoryReader>(std::move(run.stderr_bytes), life_);
    }
  }

  ~FakeChild() override {
    // Destroying a child that still runs kills it, which also adds to the spawner's kill count.
    if (!life_->has_ended()) kill();
  }

  int pid() const override { return 0; }
  // Each take_* moves its stream out, so only the first call gets it.
  std::unique_ptr<WriteStream> take_stdin() override { return std::move(stdin_); }
  std::unique_ptr<ReadStream> take_stdout() override { return std::move(stdout_); }
  std::unique_ptr<ReadStream> take_stderr() override { return std::move(stderr_); }

  rt::Task<Result<ExitStatus, IoError>> wait() override {
    if (!life_->has_ended()) co_await life_->killed.cancelled();
    co_return outcome();
  }

  Result<std::optional<ExitStatus>, IoError> try_wait() override {
    if (!life_->has_ended()) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(outcome());
  }

  void kill() override {
    // Only a running child can be killed. exchange turns a second kill into a no-op, so each child
    // is counted at most once.
    if (!life_->runs_until_killed || life_->was_killed.exchange(true)) return;
    {
      std::lock_guard lk(shared_->mu);
      ++shared_->kills;
    }
    // Cancelling the token wakes wait() and every reader that is waiting on it.
    life_->killed.cancel();
  }

 private:
  ExitStatus outcome() const {
    // A running child can end only by being killed, so it reports SIGKILL; any other child reports
    // its scripted status.
    return life_->runs_until_killed ? ExitStatus::killed(SIGKILL) : status_;
  }

  std::shared_ptr<FakeSpawner::Shared> shared_;
  std::shared_ptr<Life> life_;
  ExitStatus status_;
  std::unique_ptr<WriteStream> stdin_;
  std::unique_ptr<ReadStream> stdout_;
  std::unique_ptr<ReadStream> stderr_;
};

}  // namespace

FakeSpawner::FakeSpawner() : shared_(std::make_shared<Shared>()) {}

void FakeSpawner::script(FakeRun run) {
  std::lock_guard lk(shared_->mu);
  shared_->scripts.push_back(std::move(run));
}

std::vector<Command> FakeSpawner::commands() const {
  std::lock_guard lk(shared_->mu);
  return shared_->commands;
}

std::size_t FakeSpawner::kills() const {
  std::lock_guard lk(shared_->mu);
  return shared_->kills;
}

std::string FakeSpawner::stdin_of(std::size_t index) const {
  std::lock_guard lk(shared_->mu);
  return index < shared_->stdins.size() ? shared_->stdins[index] : std::string();
}

Result<std::unique_ptr<Child>, IoError> FakeSpawner::spawn(const Command& command) {
  FakeRun run;
  std::size_t index = 0;
  {
    std::lock_guard lk(shared_->mu);
    // The command is recorded before the scripted error is checked, so failed spawns also appear
    // in commands().
    shared_->commands.push_back(command);
    if (!shared_->scripts.empty()) {
      run = std::move(shared_->scripts.front());
      shared_->scripts.pop_front();
    }
    // A failed spawn returns here, before a stdin slot is made, so stdin_of counts only the
    // children actually created.
    if (run.spawn_error) return unexpected(*run.spawn_error);
    index = shared_->stdins.size();
    shared_->stdins.emplace_back();
  }
  // Without a script, run keeps its defaults: no output and a default ExitStatus, which equals
  // exited(0).
  return std::unique_ptr<Child>(
      std::make_unique<FakeChild>(shared_, index, command, std::move(run)));
}

}  // namespace ovrin::proc

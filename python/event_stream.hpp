// EventStream: the Python iterator and async iterator over a run's event channel. Each receive
// waits on the runtime with the interpreter lock released; async iteration hands the wait to the
// event loop's default executor through a one-shot BlockingRecv callable. An event that a receive
// took for an awaiting task that was cancelled meanwhile is kept and handed to the next receive,
// so no event is lost. Receives are serialised by an async mutex around the channel.
// Python objects need the interpreter lock; the shared source is thread-safe.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/records/agent_event.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/mutex.hpp"
#include "python/agent_event.hpp"

namespace ovrin::py {

// The receiving side shared by a stream and its BlockingRecv objects.
class EventSource {
 public:
  explicit EventSource(rt::mpsc::Receiver<code::AgentEvent> rx) : rx_(std::move(rx)) {}

  // What one receive found: an event, the end of the channel, or an event that it kept for the
  // next receive because its caller went away meanwhile.
  struct Received {
    enum class Kind { event, closed, kept } kind = Kind::closed;
    std::optional<AgentEventValue> event;
    // Still held with an event, so that the caller can decide whether to deliver or keep it
    // before the next receive starts.
    std::optional<rt::AsyncMutex::Guard> guard;
  };

  // The next event: one kept earlier first, else the next from the channel. Decided under the
  // receive mutex, so a kept event goes to the very next receive. `abandoned` (may be null) is
  // checked once the event is in hand.
  static rt::Task<Received> recv(std::shared_ptr<EventSource> self,
                                 std::shared_ptr<std::atomic<bool>> abandoned);

  void keep(AgentEventValue event);
  std::optional<AgentEventValue> take_kept();
  bool has_kept() const;

  void mark_done() { done_.store(true, std::memory_order_release); }
  // Done, and nothing kept for a later receive.
  bool finished() const { return done_.load(std::memory_order_acquire) && !has_kept(); }

 private:
  rt::AsyncMutex recv_mutex_;
  rt::mpsc::Receiver<code::AgentEvent> rx_;
  std::atomic<bool> done_{false};
  mutable std::mutex kept_mu_;
  std::deque<AgentEventValue> kept_;
};

struct EventStreamValue {
  std::shared_ptr<EventSource> source;
  static ClassCell& py_class();
};

struct BlockingRecvValue {
  std::shared_ptr<EventSource> source;
  std::shared_ptr<std::atomic<bool>> abandoned;  // its awaiting task was cancelled
  std::optional<AgentEventValue> handed;   // returned, not yet taken by the awaiting task
  Ref future;                              // the executor future awaiting this receive
  static ClassCell& py_class();
};

// A new EventStream over `rx`.
PyObject* make_event_stream(rt::mpsc::Receiver<code::AgentEvent> rx);

}  // namespace ovrin::py

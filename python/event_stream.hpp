// EventStream: the Python iterator and async iterator over a run's event channel. Each receive
// waits with the interpreter lock released, the calling thread serving the runtime meanwhile
// (rt::block_on_serving), so an arrival of the stream wakes that thread alone, which reads and
// relays it itself; async iteration hands the wait to the event loop's default executor through
// a one-shot BlockingRecv callable. An event that a receive took for an awaiting task that was
// cancelled meanwhile is kept and handed to the next receive, ahead of later events, so no event
// is lost or reordered. Receives are serialised by an async mutex around the channel.
// Python objects need the interpreter lock; the shared source is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/records/agent_event.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/mutex.hpp"
#include "python/agent_event.hpp"

namespace ovrin::py {

// The receiving side shared by a stream and its BlockingRecv objects.
class EventSource {
 public:
  explicit EventSource(rt::mpsc::Receiver<code::AgentEvent> rx) : rx_(std::move(rx)) {}

  // An event with its place in the channel's order, so that an event given back after a
  // cancelled await goes before every later one.
  struct Numbered {
    uint64_t seq = 0;
    AgentEventValue event;
  };

  // What one receive found: an event, the end of the channel, or an event that it kept for the
  // next receive because its caller went away meanwhile.
  struct Received {
    enum class Kind { event, closed, kept } kind = Kind::closed;
    std::optional<Numbered> event;
    // Still held with an event, so that the caller can decide whether to deliver or keep it
    // before the next receive starts.
    std::optional<rt::AsyncMutex::Guard> guard;
  };

  // The next event: the earliest kept one first, else the next from the channel. Decided under
  // the receive mutex, so a kept event goes to the very next receive. `abandoned` (may be null)
  // is checked once the event is in hand.
  static rt::Task<Received> recv(std::shared_ptr<EventSource> self,
                                 std::shared_ptr<std::atomic<bool>> abandoned);

  // Gives an event back for a later receive, in its channel order among the kept ones.
  void keep(Numbered event);
  std::optional<Numbered> take_kept();
  bool has_kept() const;

  // An event already queued, taken without waiting (and without leaving the interpreter lock's
  // thread); empty when none is, when events are kept, or while a receive runs.
  std::optional<Numbered> try_next();

  void mark_done() { done_.store(true, std::memory_order_release); }
  // Done, nothing kept for a later receive, and no receive under way: one may still hold the
  // last event, taken for an awaiting task that was cancelled meanwhile, and be about to keep it.
  bool finished() {
    if (!done_.load(std::memory_order_acquire)) return false;
    std::optional<rt::AsyncMutex::Guard> idle = recv_mutex_.try_lock();
    return idle && !has_kept();
  }

 private:
  rt::AsyncMutex recv_mutex_;
  rt::mpsc::Receiver<code::AgentEvent> rx_;
  uint64_t next_seq_ = 0;  // under recv_mutex_
  // Taken from the channel in one go and not yet handed out; under recv_mutex_. They follow
  // every kept event and go before the channel's.
  rt::mpsc::Batch<code::AgentEvent> ready_;
  // The event after the kept ones without a wait: from ready_, else a batch from the channel.
  std::optional<code::AgentEvent> take_ready();
  // The next number and the projection of a channel event; marks the stream done at the run's
  // last event. Under recv_mutex_.
  Numbered number(code::AgentEvent event);
  bool planned_ = false;  // under recv_mutex_: the run sent planning_start
  std::atomic<bool> done_{false};
  mutable std::mutex kept_mu_;
  std::deque<Numbered> kept_;  // ordered by seq
};

// One async receive's hand-over to the asyncio future that awaits it. `abandoned` is also read
// by the receive on the runtime; the rest is touched with the interpreter lock held only.
struct Handover {
  std::atomic<bool> abandoned{false};     // the awaiting future was cancelled
  std::optional<EventSource::Numbered> handed;  // returned, not yet taken by the future
  Ref future;                             // the receiver's, until the future settles
};

// An async receive whose future has not settled yet, with the stream's own reference to it.
struct PendingAwait {
  std::shared_ptr<Handover> handover;
  Ref future;
};

struct EventStreamValue {
  std::shared_ptr<EventSource> source;
  std::vector<PendingAwait> pending;  // oldest first

  int traverse(visitproc visit, void* arg) const;
  void clear();
  static ClassCell& py_class();
};

// The future's done callback holds the receiver, and the receiver the future: a future that
// never settles leaves a cycle for the collector.
struct BlockingRecvValue {
  std::shared_ptr<EventSource> source;
  std::shared_ptr<Handover> handover;

  int traverse(visitproc visit, void* arg) const;
  void clear();
  static ClassCell& py_class();
};

// A new EventStream over `rx`.
PyObject* make_event_stream(rt::mpsc::Receiver<code::AgentEvent> rx);

}  // namespace ovrin::py

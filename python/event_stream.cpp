#include "python/event_stream.hpp"

#include <algorithm>

#include "python/kit/bridge.hpp"

namespace ovrin::py {

rt::Task<EventSource::Received> EventSource::recv(std::shared_ptr<EventSource> self,
                                                  std::shared_ptr<std::atomic<bool>> abandoned) {
  using Kind = Received::Kind;
  rt::AsyncMutex::Guard guard = co_await self->recv_mutex_.lock();
  Received out;
  if (std::optional<Numbered> kept = self->take_kept()) {
    out.kind = Kind::event;
    out.event = std::move(kept);
  } else {
    std::optional<code::AgentEvent> ready = self->take_ready();
    if (!ready) {
      auto r = co_await self->rx_.recv();
      if (!r) co_return out;
      ready.emplace(std::move(*r));
    }
    out.kind = Kind::event;
    out.event = self->number(std::move(*ready));
  }
  if (abandoned && abandoned->load()) {
    self->keep(std::move(*out.event));
    out.kind = Kind::kept;
    out.event.reset();
    co_return out;
  }
  out.guard.emplace(std::move(guard));
  co_return out;
}

std::optional<EventSource::Numbered> EventSource::try_next() {
  std::optional<rt::AsyncMutex::Guard> guard = recv_mutex_.try_lock();
  if (!guard) return std::nullopt;
  // Checked under the receive mutex: a receive that ended just now may have kept an event.
  if (has_kept()) return std::nullopt;
  std::optional<code::AgentEvent> r = take_ready();
  if (!r) return std::nullopt;
  return number(std::move(*r));
}

EventSource::Numbered EventSource::number(code::AgentEvent event) {
  // Each step of a planned run ends with an agent_end of its own, and a step's error does not
  // end the plan: such a run ends when its channel closes, after the run's own agent_end.
  if (std::holds_alternative<code::agent_events::PlanningStart>(event)) planned_ = true;
  Numbered out{next_seq_++, AgentEventValue::from_core(std::move(event))};
  if (out.event.last && !planned_) mark_done();
  return out;
}

std::optional<code::AgentEvent> EventSource::take_ready() {
  // A batch takes the channel's lock once for many deltas.
  if (ready_.empty() && rx_.try_recv_many(ready_, code::kEventBatch) == 0) return std::nullopt;
  return ready_.take_front();
}

void EventSource::keep(Numbered event) {
  std::lock_guard lk(kept_mu_);
  auto at = std::upper_bound(kept_.begin(), kept_.end(), event.seq,
                             [](uint64_t seq, const Numbered& k) { return seq < k.seq; });
  kept_.insert(at, std::move(event));
}

std::optional<EventSource::Numbered> EventSource::take_kept() {
  std::lock_guard lk(kept_mu_);
  if (kept_.empty()) return std::nullopt;
  Numbered v = std::move(kept_.front());
  kept_.pop_front();
  return v;
}

bool EventSource::has_kept() const {
  std::lock_guard lk(kept_mu_);
  return !kept_.empty();
}

namespace {

PyObject* stream_exhausted(PyObject* type) { return raise(type, "stream exhausted"); }

// The receive step shared by __next__ and BlockingRecv.__call__. Empty with an exception set:
// the end exception when the channel is closed, or what interrupted the wait (an event the
// interrupted receive still took is kept). Otherwise an event (with the receive mutex still
// held) or the note that it was kept.
std::optional<EventSource::Received> receive(const std::shared_ptr<EventSource>& src,
                                             PyObject* end_type,
                                             std::shared_ptr<std::atomic<bool>> abandoned) {
  using Kind = EventSource::Received::Kind;
  // This thread serves the runtime meanwhile: the provider's next arrival wakes it alone, and it
  // runs the reading and relaying of the stream itself.
  Blocked<EventSource::Received> got =
      run_blocking_serving_ex(EventSource::recv(src, std::move(abandoned)));
  if (got.late && got.late->event) src->keep(std::move(*got.late->event));
  if (!got.value) return std::nullopt;
  switch (got.value->kind) {
    case Kind::closed:
      src->mark_done();
      stream_exhausted(end_type);
      return std::nullopt;
    case Kind::kept:
    case Kind::event:
      break;
  }
  return std::move(got.value);
}

// The awaiting future of `h` was cancelled: the receive keeps what it takes from now on, and an
// event it already returned goes back to the stream.
void give_back(Handover& h, EventSource& src) {
  h.abandoned.store(true);
  if (h.handed) {
    src.keep(std::move(*h.handed));
    h.handed.reset();
  }
}

// Before a new receive starts: the events of async receives whose futures were cancelled before
// the loop handed the events to them are given back now, so that the new receive gets them
// first. (The futures' done callbacks would do it too, but only once the loop runs them.)
bool settle_cancelled(EventStreamValue& v) {
  std::vector<PendingAwait>& ps = v.pending;
  std::vector<PendingAwait> settled;  // released after the walk: a release may run Python code
  std::size_t live = 0;
  bool ok = true;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    PendingAwait& p = ps[i];
    bool drop = !p.handover->future;
    if (!drop && ok) {
      Ref c = Ref::steal(PyObject_CallMethod(p.future.get(), "cancelled", nullptr));
      if (!c) ok = false;
      if (c.get() == Py_True) {
        give_back(*p.handover, *v.source);
        drop = true;
      }
    }
    if (drop) {
      settled.push_back(std::move(p));
    } else {
      ps[live++] = std::move(p);
    }
  }
  ps.resize(live);
  return ok;
}

PyObject* stream_iter(Instance<EventStreamValue>& self) {
  PyObject* o = reinterpret_cast<PyObject*>(&self);
  Py_INCREF(o);
  return o;
}

PyObject* stream_next(Instance<EventStreamValue>& self) {
  if (!settle_cancelled(self.value)) return nullptr;
  const std::shared_ptr<EventSource>& src = self.value.source;
  if (src->finished()) return stream_exhausted(PyExc_StopIteration);
  // Events already queued need no trip through the runtime.
  if (std::optional<EventSource::Numbered> ready = src->try_next()) {
    return make_instance(std::move(ready->event));
  }
  std::optional<EventSource::Received> got = receive(src, PyExc_StopIteration, nullptr);
  if (!got) return nullptr;
  got->guard.reset();
  return make_instance(std::move(got->event->event));  // nothing is kept without an abandoned flag
}

// Done callback of the executor future: a cancelled await gives its event back to the stream.
PyObject* recv_settled(PyObject* recv, PyObject* future) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* inst = reinterpret_cast<Instance<BlockingRecvValue>*>(recv);
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    Handover& h = *inst->value.handover;
    if (cancelled.get() == Py_True) give_back(h, *inst->value.source);
    h.handed.reset();
    h.future.reset();  // breaks the future -> callback -> receiver -> future cycle
    Py_RETURN_NONE;
  });
}

PyMethodDef g_recv_settled_def = {"_settled", &recv_settled, METH_O, nullptr};

PyObject* stream_anext(Instance<EventStreamValue>& self) {
  if (!settle_cancelled(self.value)) return nullptr;
  const std::shared_ptr<EventSource>& src = self.value.source;
  if (src->finished()) return stream_exhausted(PyExc_StopAsyncIteration);
  auto handover = std::make_shared<Handover>();
  Ref recv = Ref::steal(make_instance(BlockingRecvValue{src, handover}));
  if (!recv) return nullptr;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  Ref future = Ref::steal(
      PyObject_CallMethod(loop.get(), "run_in_executor", "OO", Py_None, recv.get()));
  if (!future) return nullptr;
  Ref settled = Ref::steal(PyCFunction_New(&g_recv_settled_def, recv.get()));
  if (!settled) return nullptr;
  Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", settled.get()));
  if (!added) return nullptr;
  if (!handover->abandoned.load()) {
    handover->future = Ref::borrow(future.get());
    self.value.pending.push_back({std::move(handover), Ref::borrow(future.get())});
  }
  return future.release();
}

PyObject* recv_call(Instance<BlockingRecvValue>& self) {
  BlockingRecvValue& v = self.value;
  Handover& h = *v.handover;
  std::shared_ptr<std::atomic<bool>> abandoned(v.handover, &h.abandoned);
  std::optional<EventSource::Received> got = receive(v.source, PyExc_StopAsyncIteration, abandoned);
  if (!got) return nullptr;
  if (!got->event) Py_RETURN_NONE;  // kept for the next receive: nobody awaits this result
  // A cancelled future is marked at once, before its done callbacks run: look at it while the
  // receive mutex is still held, so that a kept event goes to the very next receive.
  bool cancelled = h.abandoned.load();
  if (!cancelled && h.future) {
    Ref c = Ref::steal(PyObject_CallMethod(h.future.get(), "cancelled", nullptr));
    if (!c) PyErr_Clear();
    cancelled = c.get() == Py_True;
  }
  if (cancelled) {
    v.source->keep(std::move(*got->event));
    Py_RETURN_NONE;
  }
  Ref out = Ref::steal(make_instance(got->event->event));
  if (!out) return nullptr;
  h.handed = std::move(got->event);
  got->guard.reset();
  return out.release();
}

ClassSpec event_stream_spec() {
  using V = EventStreamValue;
  ClassSpec s = value_class<V>(
      "builtins.EventStream",
      "Iterator / async-iterator that yields AgentEvents from a streaming execution.\n\n"
      "Sync usage:  `for event in session.stream(prompt):`\n"
      "Async usage: `async for event in session.stream(prompt):`");
  s.slots = {
      {Py_tp_iter, reinterpret_cast<void*>(&unary<V, Access::shared, &stream_iter>)},
      {Py_tp_iternext, reinterpret_cast<void*>(&unary<V, Access::exclusive, &stream_next>)},
      {Py_am_aiter, reinterpret_cast<void*>(&unary<V, Access::shared, &stream_iter>)},
      {Py_am_anext, reinterpret_cast<void*>(&unary<V, Access::shared, &stream_anext>)},
  };
  return s;
}

ClassSpec blocking_recv_spec() {
  using V = BlockingRecvValue;
  ClassSpec s = value_class<V>(
      "builtins.BlockingRecv",
      "One-shot callable used by `run_in_executor` for async iteration.\n\n"
      "Each `__anext__` call creates a new instance; `__call__` blocks on the next channel\n"
      "receive and raises `StopAsyncIteration` when the stream is done.");
  s.slots = {{Py_tp_call, reinterpret_cast<void*>(&call_noargs<V, Access::shared, &recv_call>)}};
  return s;
}

}  // namespace

int EventStreamValue::traverse(visitproc visit, void* arg) const {
  for (const PendingAwait& p : pending) Py_VISIT(p.future.get());
  return 0;
}

void EventStreamValue::clear() {
  std::vector<PendingAwait> gone;
  gone.swap(pending);
}

int BlockingRecvValue::traverse(visitproc visit, void* arg) const {
  return visit_refs(visit, arg, handover->future);
}

void BlockingRecvValue::clear() {
  Ref gone = std::move(handover->future);
}

ClassCell& EventStreamValue::py_class() {
  static ClassCell cell(&event_stream_spec);
  return cell;
}

ClassCell& BlockingRecvValue::py_class() {
  static ClassCell cell(&blocking_recv_spec);
  return cell;
}

PyObject* make_event_stream(rt::mpsc::Receiver<code::AgentEvent> rx) {
  return make_instance(EventStreamValue{std::make_shared<EventSource>(std::move(rx)), {}});
}

}  // namespace ovrin::py

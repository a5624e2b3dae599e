/*
 * Exposes sub-agents to Python through four classes. SubAgentActivity and SubAgentInfo are plain
 * value snapshots converted from the core records. SubAgentHandle shares one SubAgentCore, which
 * holds the core handle and an async mutex. Each handle method runs a coroutine through
 * run_blocking that locks that mutex before touching the handle. events() opens a stream wrapped
 * in its own SubAgentStreamCore. The stream's recv first tries a non-blocking receive, then waits
 * with a time limit, and puts back an event that an interrupted wait had already taken.
 */
#include "python/subagent.hpp"

#include <chrono>

#include "platform/json/codec.hpp"
#include "platform/runtime/time.hpp"
#include "python/kit/bridge.hpp"
#include "python/kit/json_bridge.hpp"

namespace ovrin::py {

// Returns nullptr typed as std::nullptr_t, so it can be returned from functions with any pointer
// result. The message is the prefix followed by the error text, such as "Pause failed: " plus the
// error.
std::nullptr_t raise_prefixed(const char* prefix, const code::CodeError& error) {
  return raise(PyExc_RuntimeError, std::string(prefix) + error.to_string());
}

namespace {

using code::CodeError;
using code::OrchestratorEvent;
using code::SubAgentState;

// wait() checks the sub-agent's state once per 100 ms interval.
constexpr auto kWaitPoll = std::chrono::milliseconds(100);
// Used by recv when timeout_ms is None, so by default recv waits at most one second.
constexpr uint64_t kDefaultRecvTimeoutMs = 1000;

// --- SubAgentActivity

std::string compact(json::Value::Object members) { return json::to_string(json::Value(std::move(members))); }

// Shows only the activity type. The data text is left out.
PyObject* activity_repr(Instance<SubAgentActivityValue>& self) {
  return to_py("SubAgentActivity(type=" + self.value.activity_type + ")");
}

ClassSpec activity_spec() {
  using V = SubAgentActivityValue;
  ClassSpec s = value_class<V>("builtins.SubAgentActivity", "SubAgent activity type.");
  s.properties = {
      field<V, &V::activity_type>(
          "activity_type", "Get activity type (idle, calling_tool, requesting_llm, waiting_for_control)."),
      field<V, &V::data>("data", "Get activity data (JSON string for tool args, etc.)."),
  };
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &activity_repr>)}};
  return s;
}

// --- SubAgentInfo

PyObject* info_activity(Instance<SubAgentInfoValue>& self) {
  if (!self.value.current_activity) Py_RETURN_NONE;
  return make_instance(*self.value.current_activity);
}

PyObject* info_repr(Instance<SubAgentInfoValue>& self) {
  const SubAgentInfoValue& v = self.value;
  return to_py("SubAgentInfo(id=" + v.id + ", type=" + v.agent_type + ", state=" + v.state + ")");
}

ClassSpec info_spec() {
  using V = SubAgentInfoValue;
  ClassSpec s = value_class<V>("builtins.SubAgentInfo",
                               "SubAgent information with metadata and current activity.");
  s.properties = {
      field<V, &V::id>("id", "Id of the sub-agent."),
      field<V, &V::agent_type>("agent_type", "Agent definition it runs."),
      field<V, &V::description>("description", "Its description."),
      field<V, &V::state>("state", "Its state: Initializing, Running, Paused, Completed {...},\n"
                                   "Cancelled or Error {...}."),
      field<V, &V::parent_id>("parent_id", "Id of its parent, or None."),
      field<V, &V::created_at>("created_at", "When it was spawned (Unix ms)."),
      field<V, &V::updated_at>("updated_at", "When its state last changed (Unix ms)."),
      computed<V, &info_activity>("current_activity",
                                  "What it is doing now (SubAgentActivity), or None."),
  };
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &info_repr>)}};
  return s;
}

// --- SubAgentHandle

using HandleCore = std::shared_ptr<SubAgentCore>;

// Reads the state's debug text under the handle mutex, so the read is ordered with control signals
// sent from other threads.
rt::Task<std::string> state_of(HandleCore core) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return core->object.state().debug_text();
}

// The mutex stays held across send_control, so two signals to the same sub-agent never overlap.
rt::Task<Result<void, CodeError>> send_signal(HandleCore core, code::ControlSignal signal) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return co_await core->object.send_control(std::move(signal));
}

// The mutex is held for each read only, so control calls from other threads pass between polls.
rt::Task<Result<std::string, CodeError>> wait_for(HandleCore core) {
  // While the sub-agent is still active, the guard is released before sleeping. Once it is
  // inactive, wait() is awaited while the guard is still held. For example, a sub-agent that stops
  // after 250 ms is noticed on the check made at about 300 ms.
  for (;;) {
    {
      rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
      if (!core->object.state().is_active()) co_return co_await core->object.wait();
    }
    co_await rt::sleep(kWaitPoll);
  }
}

// Each call opens a new event stream.
rt::Task<code::SubAgentEventStream> open_stream(HandleCore core) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  co_return core->object.events();
}

PyObject* handle_id(Instance<SubAgentHandleValue>& self) { return to_py(self.value.core->object.id()); }

// An empty result from run_blocking is passed on as nullptr.
PyObject* handle_state(Instance<SubAgentHandleValue>& self) {
  std::optional<std::string> r = run_blocking(state_of(self.value.core));
  if (!r) return nullptr;
  return to_py(*r);
}

// There are two ways this can fail. An empty result from run_blocking returns nullptr. A result
// holding a core error raises RuntimeError with the given prefix.
template <class Signal>
PyObject* control(Instance<SubAgentHandleValue>& self, const char* prefix) {
  auto r = run_blocking(send_signal(self.value.core, code::ControlSignal(Signal{})));
  if (!r) return nullptr;
  if (!*r) return raise_prefixed(prefix, r->error());
  Py_RETURN_NONE;
}

PyObject* handle_pause(Instance<SubAgentHandleValue>& self) {
  return control<code::signal::Pause>(self, "Pause failed: ");
}
PyObject* handle_resume(Instance<SubAgentHandleValue>& self) {
  return control<code::signal::Resume>(self, "Resume failed: ");
}
PyObject* handle_cancel(Instance<SubAgentHandleValue>& self) {
  return control<code::signal::Cancel>(self, "Cancel failed: ");
}

PyObject* handle_wait(Instance<SubAgentHandleValue>& self) {
  auto r = run_blocking(wait_for(self.value.core));
  if (!r) return nullptr;
  if (!*r) return raise_prefixed("Wait failed: ", r->error());
  return to_py(**r);
}

// Each call returns a separate SubAgentEventStream with its own core and mutex.
PyObject* handle_events(Instance<SubAgentHandleValue>& self) {
  auto r = run_blocking(open_stream(self.value.core));
  if (!r) return nullptr;
  return make_instance(SubAgentEventStreamValue{std::make_shared<SubAgentStreamCore>(std::move(*r))});
}

PyObject* handle_repr(Instance<SubAgentHandleValue>&) { return to_py("SubAgentHandle(...)"); }

ClassSpec handle_spec() {
  using V = SubAgentHandleValue;
  ClassSpec s = value_class<V>("builtins.SubAgentHandle", "SubAgent handle for control and monitoring.");
  s.properties = {computed<V, &handle_id>("id", "Id of the sub-agent.")};
  // All methods use shared access. Calls that reach the core handle take turns through the
  // handle's async mutex instead.
  s.methods = {
      noargs_def("state", &method_noargs<V, Access::shared, &handle_state>,
                 "state($self)\n--\n\nGet current state (non-blocking)."),
      noargs_def("pause", &method_noargs<V, Access::shared, &handle_pause>,
                 "pause($self)\n--\n\nPause execution."),
      noargs_def("resume", &method_noargs<V, Access::shared, &handle_resume>,
                 "resume($self)\n--\n\nResume execution."),
      noargs_def("cancel", &method_noargs<V, Access::shared, &handle_cancel>,
                 "cancel($self)\n--\n\nCancel execution."),
      noargs_def("wait", &method_noargs<V, Access::shared, &handle_wait>,
                 "wait($self)\n--\n\nWait for completion and get result."),
      noargs_def("events", &method_noargs<V, Access::shared, &handle_events>,
                 "events($self)\n--\n\nSubscribe to sub-agent events."),
  };
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &handle_repr>)}};
  return s;
}

// --- SubAgentEventStream

using StreamCore = std::shared_ptr<SubAgentStreamCore>;

// Nothing: no limit, the deadline lying beyond what the clock can show.
std::optional<rt::Duration> recv_limit(uint64_t ms) {
  using std::chrono::milliseconds;
  // The room is the number of milliseconds left before the clock's latest time point. A timeout_ms
  // of UINT64_MAX is beyond that room, so recv then waits without a limit.
  const auto room = std::chrono::duration_cast<milliseconds>(rt::TimePoint::max() - rt::Clock::now());
  if (ms >= static_cast<uint64_t>(room.count())) return std::nullopt;
  return std::chrono::duration_cast<rt::Duration>(milliseconds(ms));
}

// The stream mutex is held for the whole wait, so two recv calls on one stream receive one after
// the other. It yields nullopt when the limit passes with no event.
rt::Task<std::optional<OrchestratorEvent>> recv_within(StreamCore core, std::optional<rt::Duration> limit) {
  rt::AsyncMutex::Guard guard = co_await core->mutex.lock();
  if (!limit) co_return co_await core->object.recv();
  auto r = co_await rt::timeout(*limit, core->object.recv());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// The event's JSON object as json.loads would give it, keys in ascending order.
PyObject* event_to_py(const OrchestratorEvent& event) { return json_value_as_py(json::to_value(event)); }

constexpr const char* kRecvNames[] = {"timeout_ms"};
constexpr ParamSpec kRecv{"SubAgentEventStream.recv()", kRecvNames, 1, 0};

// timeout_ms None means a 1000 ms limit, and 0 means return None at once if nothing is waiting.
// Any other value is a limit in milliseconds.
PyObject* stream_recv(Instance<SubAgentEventStreamValue>& self, const Args& a) {
  std::optional<uint64_t> timeout_ms;
  if (!a.read(0, timeout_ms)) return nullptr;
  const StreamCore& core = self.value.core;
  // An event already there needs no trip through the runtime.
  if (std::optional<rt::AsyncMutex::Guard> guard = core->mutex.try_lock()) {
    if (std::optional<OrchestratorEvent> ready = core->object.try_recv()) return event_to_py(*ready);
    if (timeout_ms == uint64_t{0}) Py_RETURN_NONE;
  }
  // run_blocking_ex reports both the result and, in `late`, any event the receive produced after
  // the call stopped waiting for it.
  Blocked<std::optional<OrchestratorEvent>> got =
      run_blocking_ex(recv_within(core, recv_limit(timeout_ms.value_or(kDefaultRecvTimeoutMs))));
  if (got.late && *got.late) {
    // Taken by a receive that an interrupt stopped: back to the front for the next one.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // The pending exception is saved so that putting the event back cannot replace it. Any error
    // raised during the put-back is cleared, and the original exception is restored for the
    // caller.
    PyErr_Fetch(&type, &value, &tb);
    // When no guard is obtained, the late event is not put back.
    if (std::optional<rt::AsyncMutex::Guard> guard = lock_released(core->mutex)) {
      core->object.unread(std::move(**got.late));
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  if (!got.value) return nullptr;
  // A timeout returns None, not an exception.
  if (!*got.value) Py_RETURN_NONE;
  return event_to_py(**got.value);
}

PyObject* stream_repr(Instance<SubAgentEventStreamValue>&) { return to_py("SubAgentEventStream(...)"); }

ClassSpec stream_spec() {
  using V = SubAgentEventStreamValue;
  ClassSpec s = value_class<V>("builtins.SubAgentEventStream",
                               "SubAgent event stream for monitoring sub-agent events.");
  s.methods = {fastcall_def("recv", &method<V, Access::shared, kRecv, &stream_recv>,
                            "recv($self, timeout_ms=None)\n--\n\nReceive next event (blocking with timeout).")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &stream_repr>)}};
  return s;
}

}  // namespace

// Maps each activity to its name and, except for idle, a compact JSON text. For example,
// calling_tool carries the tool's args and tool_name, and requesting_llm carries message_count.
SubAgentActivityValue SubAgentActivityValue::from_core(const code::SubAgentActivity& activity) {
  return std::visit(
      [](const auto& a) -> SubAgentActivityValue {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, code::activity::Idle>) {
          return {"idle", std::nullopt};
        } else if constexpr (std::is_same_v<A, code::activity::CallingTool>) {
          return {"calling_tool", compact({{"args", a.args}, {"tool_name", json::Value(a.tool_name)}})};
        } else if constexpr (std::is_same_v<A, code::activity::RequestingLlm>) {
          return {"requesting_llm", compact({{"message_count", json::Value(a.message_count)}})};
        } else {
          // A new variant alternative makes this assertion fail to compile rather than being
          // reported as waiting_for_control.
          static_assert(std::is_same_v<A, code::activity::WaitingForControl>);
          return {"waiting_for_control", compact({{"reason", json::Value(a.reason)}})};
        }
      },
      static_cast<const code::SubAgentActivity::variant&>(activity));
}

SubAgentInfoValue SubAgentInfoValue::from_core(const code::SubAgentInfo& info) {
  SubAgentInfoValue v{info.id,         info.agent_type, info.description, info.state,
                      info.parent_id,  info.created_at, info.updated_at,  std::nullopt};
  // The activity is converted only when present, and otherwise stays None.
  if (info.current_activity) v.current_activity = SubAgentActivityValue::from_core(*info.current_activity);
  return v;
}

PyObject* make_subagent_handle(code::SubAgentHandle handle) {
  // Copies of the returned Python value share this one core, and so share its mutex.
  return make_instance(SubAgentHandleValue{std::make_shared<SubAgentCore>(std::move(handle))});
}

ClassCell& SubAgentActivityValue::py_class() {
  // Each class is built once, when first needed, through its ClassCell.
  static ClassCell cell(&activity_spec);
  return cell;
}
ClassCell& SubAgentInfoValue::py_class() {
  static ClassCell cell(&info_spec);
  return cell;
}
ClassCell& SubAgentHandleValue::py_class() {
  static ClassCell cell(&handle_spec);
  return cell;
}
ClassCell& SubAgentEventStreamValue::py_class() {
  static ClassCell cell(&stream_spec);
  return cell;
}

}  // namespace ovrin::py

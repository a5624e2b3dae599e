// The test-only extension `ovrin_code_testing`, built by the test build and never installed:
// core-side operations the Python tests drive. Streams and result records are made by the
// installed module through its C-level interface, so they are its own classes on its own
// runtime; the rest exercises the binding kit in this extension's own copy (a gate and a long
// wait for the blocking bridge, calls into Python from the blocking pool, from a worker and
// during finalisation, argument probes and the Probe class over every wrapper of the kit).
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/records/agent_event.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/time.hpp"
#include "python/kit/attachments.hpp"
#include "python/kit/bridge.hpp"
#include "python/kit/callback.hpp"
#include "python/kit/json_bridge.hpp"
#include "python/kit/object.hpp"
#include "python/kit/record_dicts.hpp"
#include "python/native_api.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::py {
namespace {

namespace ev = code::agent_events;

// Set once by init_module, before the module object exists, after the version check has passed.
// Every stream and record maker below calls the installed module through it.
const OvrinNativeApi* g_api = nullptr;  // the installed module's, set at import

// --- gate: a token that the waiting side awaits and the opening side cancels

struct Gate {
  // Guards the token, because open replaces it while waiters are taking copies of it.
  std::mutex mu;
  // A waiter that copied this token before open is released when it is cancelled. One that copies
  // it afterwards gets the fresh token and waits for the next open.
  rt::CancellationToken token;
  // Raised and lowered by gate_wait around its blocking wait, and read by gate_waiters. A test can
  // poll it to know a waiter is parked before it opens the gate.
  std::atomic<int> waiters{0};

  // Returns a copy under the lock, so a concurrent open never hands out a half-replaced token.
  rt::CancellationToken current() {
    std::lock_guard lk(mu);
    return token;
  }
  void open() {
    std::lock_guard lk(mu);
    // Cancel first, then replace, so everyone holding the old token is woken and later callers
    // block again.
    token.cancel();
    token = rt::CancellationToken();
  }
};

Gate& gate() {
  // Allocated once and never freed, so it stays usable while the process exits.
  static auto* g = new Gate;
  return *g;
}

// --- producers whose end the tests wait for

struct Producers {
  std::mutex mu;
  // The send tasks started by start_stream. wait_producers takes them all at once and joins them.
  std::vector<rt::JoinHandle<uint64_t>> handles;
};

Producers& producers() {
  static auto* p = new Producers;
  return *p;
}

// Raised by CountIfUnwound when a sleep_for frame is destroyed before its sleep finished. Read
// back by cancelled_blocks.
std::atomic<uint64_t> g_cancelled_blocks{0};

// One stream's events in their JSON form and the feed they go to.
struct Feed {
  // Comes from open_event_stream. It is closed by send_all once every event has gone, or by the
  // destructor if send_all never ran.
  OvrinEventFeed* feed;
  // Serialised up front on the calling thread, so the pool thread only sends.
  std::vector<std::string> events;
  Feed(OvrinEventFeed* f, std::vector<std::string> e) : feed(f), events(std::move(e)) {}
  // Not copyable, so exactly one owner closes the feed.
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed() { g_api->feed_close(feed); }

  // How many went out before the stream went away.
  uint64_t send_all() {
    // Counts accepted sends. For example, with five events and the stream dropped after three are
    // accepted, the result is 3.
    uint64_t sent = 0;
    for (const std::string& e : events) {
      // Any result other than 1 ends the loop, and the remaining events are not sent.
      if (g_api->feed_send(feed, e.data(), e.size()) != 1) break;
      ++sent;
    }
    // Leaves the member null, so the destructor does not close the same feed a second time.
    g_api->feed_close(std::exchange(feed, nullptr));
    return sent;
  }
};

// Sends on a blocking-pool thread: each send waits while the stream is full.
rt::Task<uint64_t> send_all(std::shared_ptr<Feed> feed,
                            std::optional<rt::CancellationToken> wait_first) {
  // With a gate token, nothing is sent until the gate opens. The stream already exists for Python
  // but stays empty until then.
  if (wait_first) co_await wait_first->cancelled();
  // The lambda keeps its own shared_ptr, so the Feed lives as long as the pool job.
  auto job = [feed] { return feed->send_all(); };
  auto sent = co_await rt::spawn_blocking(std::move(job));
  // A failed blocking job is reported as zero events sent.
  co_return sent ? *sent : 0;
}

PyObject* start_stream(std::vector<code::AgentEvent> events, std::size_t capacity,
                       std::optional<rt::CancellationToken> wait_first = {}) {
  std::vector<std::string> texts;
  texts.reserve(events.size());
  // Written in the codec's JSON form, which is what the installed module's stream reads back.
  for (const code::AgentEvent& e : events) texts.push_back(json::to_string(e));
  OvrinEventFeed* raw = nullptr;
  // Returns a new reference to the stream and writes the feed handle into raw. The capacity bounds
  // how many unread events it holds before a send waits.
  Ref stream = Ref::steal(g_api->open_event_stream(capacity, &raw));
  if (!stream) return nullptr;
  auto feed = std::make_shared<Feed>(raw, std::move(texts));
  // The coroutine only runs once spawned. If spawn throws, the error becomes a Python fault, and
  // the Ref drops the stream on return.
  rt::Task<uint64_t> task = send_all(std::move(feed), std::move(wait_first));
  std::optional<rt::JoinHandle<uint64_t>> handle;
  try {
    handle = rt::spawn(std::move(task));
  } catch (const std::exception& e) {
    set_fault(e.what());
    return nullptr;
  }
  // Recorded under the lock, so wait_producers can join this sender later.
  std::lock_guard lk(producers().mu);
  producers().handles.push_back(std::move(*handle));
  // Hands the new reference to the caller.
  return stream.release();
}

constexpr const char* kFeedNames[] = {"count", "end", "capacity"};
// Three parameters, of which only count is required. end and capacity keep the defaults below when
// omitted.
constexpr ParamSpec kFeed{"feed_events()", kFeedNames, 3, 1};

// count text deltas "e0".."e{n-1}", then an "end", an "error" or nothing.
PyObject* feed_events(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a(kFeed);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    uint64_t count = 0, capacity = 256;
    std::string end = "end";
    if (!a.read(0, count) || !a.read(1, end) || !a.read(2, capacity)) return nullptr;
    std::vector<code::AgentEvent> events;
    // The extra slot holds the closing event.
    events.reserve(count + 1);
    // For example, a count of 3 gives the deltas "e0", "e1" and "e2".
    for (uint64_t i = 0; i < count; ++i) events.emplace_back(ev::TextDelta{"e" + std::to_string(i)});
    if (end == "end") {
      code::TokenUsage usage;
      // The end event's total equals count, so a test can match it against the deltas it read.
      usage.total_tokens = count;
      events.emplace_back(ev::AgentEnd{"done", usage, std::nullopt});
    } else if (end == "error") {
      events.emplace_back(ev::Error{"boom"});
    } else if (end == "end_then_more") {
      events.emplace_back(ev::AgentEnd{"done", {}, std::nullopt});
      events.emplace_back(ev::TextDelta{"after end"});
    }
    return start_stream(std::move(events), capacity);
  });
}

// One event of every kind the projection treats apart, then the end.
PyObject* sample_events(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    code::TokenUsage usage;
    usage.prompt_tokens = 1;
    usage.completion_tokens = 2;
    usage.total_tokens = 3;
    std::vector<code::AgentEvent> events;
    // Fifteen events in a fixed order, ending with AgentEnd. The capacity of 256 exceeds that
    // count, so the sender never waits.
    events.emplace_back(ev::AgentStart{"the prompt"});
    events.emplace_back(ev::TurnStart{7});
    events.emplace_back(ev::TextDelta{"a\n\"b"});
    events.emplace_back(ev::ToolStart{"t1", "bash"});
    events.emplace_back(ev::ToolInputDelta{"{\"cmd\""});
    events.emplace_back(ev::ToolEnd{"t1", "bash", "out", -2, json::Value(1)});
    events.emplace_back(ev::ToolOutputDelta{"t1", "bash", "partial"});
    events.emplace_back(ev::TurnEnd{7, usage});
    events.emplace_back(ev::ConfirmationRequired{"t2", "write", json::Value(), 5});
    events.emplace_back(ev::SubagentStart{"task", "sess", "parent", "explore", "look around"});
    events.emplace_back(ev::SubagentProgress{"task", "sess", "running", json::Value()});
    events.emplace_back(ev::SubagentEnd{"task", "sess", "explore", "found it", false});
    events.emplace_back(ev::BtwAnswer{"why?", "because", usage});
    events.emplace_back(ev::PersistenceFailed{"sess", "save", "disk full"});
    events.emplace_back(ev::AgentEnd{"final", usage, std::nullopt});
    return start_stream(std::move(events), 256);
  });
}

// One event once the gate opens, then the end.
PyObject* gated_stream(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<code::AgentEvent> events;
    events.emplace_back(ev::TextDelta{"after gate"});
    events.emplace_back(ev::AgentEnd{"done", {}, std::nullopt});
    // The token is taken now, so only an open after this call releases the stream. An earlier open
    // does not.
    return start_stream(std::move(events), 256, gate().current());
  });
}

// Finishes only once the token is cancelled. The true result lets the caller tell completion apart
// from an empty, interrupted run.
rt::Task<bool> wait_token(rt::CancellationToken token) {
  co_await token.cancelled();
  co_return true;
}

constexpr const char* kGateWaitNames[] = {"here"};
// One optional parameter, here.
constexpr ParamSpec kGateWait{"gate_wait()", kGateWaitNames, 1, 0};

// Waits for the gate to open; with `here` the wait runs on the calling thread.
PyObject* gate_wait(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a(kGateWait);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    bool here = false;
    if (!a.read(0, here)) return nullptr;
    // Copied before the count rises, so a waiter counted by gate_waiters already holds the token
    // that the next open cancels.
    rt::CancellationToken token = gate().current();
    ++gate().waiters;
    std::optional<bool> r = here ? run_blocking_here(wait_token(std::move(token)))
                                 : run_blocking(wait_token(std::move(token)));
    // Lowered on both outcomes, because it runs before the result is checked.
    --gate().waiters;
    if (!r) return nullptr;
    Py_RETURN_TRUE;
  });
}

PyObject* gate_open(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    gate().open();
    Py_RETURN_NONE;
  });
}

PyObject* gate_waiters(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The atomic count, read without the gate's mutex.
    return to_py(static_cast<int64_t>(gate().waiters.load()));
  });
}

// Its destructor runs when the coroutine frame is destroyed. If the sleep never finished, finished
// is still false and the cancelled count rises.
struct CountIfUnwound {
  bool finished = false;
  ~CountIfUnwound() {
    if (!finished) ++g_cancelled_blocks;
  }
};

rt::Task<bool> sleep_for(uint64_t ms) {
  CountIfUnwound guard;
  co_await rt::sleep(std::chrono::milliseconds(ms));
  // Set only after the sleep returns, so a frame destroyed mid-wait counts as cancelled.
  guard.finished = true;
  co_return true;
}

constexpr const char* kBlockNames[] = {"ms", "here"};
// ms is required, and here defaults to false.
constexpr ParamSpec kBlock{"block()", kBlockNames, 2, 1};

// Waits `ms` on the runtime (with `here`, on the calling thread); an interrupt cancels the wait.
PyObject* block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a(kBlock);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    uint64_t ms = 0;
    bool here = false;
    if (!a.read(0, ms) || !a.read(1, here)) return nullptr;
    // The same sleep either on the runtime or on this thread. An empty result means the wait did
    // not complete, and null is returned.
    std::optional<bool> r = here ? run_blocking_here(sleep_for(ms)) : run_blocking(sleep_for(ms));
    if (!r) return nullptr;
    Py_RETURN_TRUE;
  });
}

PyObject* cancelled_blocks(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return to_py(g_cancelled_blocks.load()); });
}

rt::Task<bool> join_all(std::vector<rt::JoinHandle<uint64_t>> handles, uint64_t timeout_ms) {
  // One deadline shared by all handles, not one per handle. With a time-out of 100 ms and a first
  // join that takes 70 ms, the second join gets at most 30 ms.
  auto deadline = rt::Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto& h : handles) {
    auto left = deadline - rt::Clock::now();
    // Clamped, so a deadline already passed gives a zero wait instead of a negative one.
    if (left < rt::Duration::zero()) left = rt::Duration::zero();
    auto r = co_await rt::timeout(left, h.join());
    // The first join that misses the deadline gives false. The handles left unjoined are dropped
    // along with the vector.
    if (!r) co_return false;
  }
  co_return true;
}

constexpr const char* kWaitNames[] = {"timeout_ms"};
constexpr ParamSpec kWait{"wait_producers()", kWaitNames, 1, 1};

// True when every event source started so far has ended within the time-out.
PyObject* wait_producers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a(kWait);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    uint64_t timeout_ms = 0;
    if (!a.read(0, timeout_ms)) return nullptr;
    std::vector<rt::JoinHandle<uint64_t>> handles;
    {
      std::lock_guard lk(producers().mu);
      // Takes every handle started so far and empties the list, so a later call waits only for
      // streams started after this one.
      handles.swap(producers().handles);
    }
    std::optional<bool> r = run_blocking(join_all(std::move(handles), timeout_ms));
    if (!r) return nullptr;
    return to_py(*r);
  });
}

// Holds the callable through a shared_ptr, so the pool job keeps it alive. A failed join becomes
// an error string with a prefix, like a failed call.
rt::Task<Result<json::Value, std::string>> call_on_pool(std::shared_ptr<Ref> callable) {
  auto job = [callable] { return call_python_callable(*callable); };
  auto r = co_await rt::spawn_blocking(std::move(job));
  if (!r) co_return unexpected("Task join error: " + r.error().message());
  co_return std::move(*r);
}

// Calls `callable()` on a blocking-pool thread of the runtime, as a lane command would.
PyObject* call_on_runtime(PyObject*, PyObject* callable) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto held = std::make_shared<Ref>(Ref::borrow(callable));
    // An empty outer result returns null. An inner error is raised as RuntimeError with its text.
    auto r = run_blocking(call_on_pool(std::move(held)));
    if (!r) return nullptr;
    if (!*r) return raise(PyExc_RuntimeError, r->error());
    Ref json = import_json();
    if (!json) return nullptr;
    // The core value is turned into Python objects with the help of the json module.
    return json_value_to_py(json.get(), **r);
  });
}

// The record makers: the arguments as a JSON object of fields, made by the installed module.
template <const char* Class, const ParamSpec& Spec>
PyObject* record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a(Spec);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    std::string fields = "{";
    // Only the arguments actually given become fields, so the installed module's defaults fill the
    // rest. For example, agent_result("hi", total_tokens=5) gives {"text":"hi","total_tokens":5}.
    for (std::size_t i = 0; i < Spec.count(); ++i) {
      if (!a[i]) continue;
      std::optional<std::string> value = py_json_dumps(a[i]);
      if (!value) return nullptr;
      // The brace is one character long, so a comma is added only before the second and later
      // fields.
      if (fields.size() > 1) fields += ',';
      fields += '"' + std::string(Spec.names[i]) + "\":" + *value;
    }
    fields += '}';
    // The installed module builds the record or returns null.
    return g_api->make_record(Class, fields.data(), fields.size());
  });
}

constexpr char kAgentResult[] = "AgentResult";
constexpr const char* kResultNames[] = {"text", "tool_calls_count", "total_tokens"};
// Only text is required.
constexpr ParamSpec kResult{"agent_result()", kResultNames, 3, 1};
constexpr char kBtwResult[] = "BtwResult";
constexpr const char* kBtwNames[] = {"question", "answer", "total_tokens"};
// question and answer are required.
constexpr ParamSpec kBtw{"btw_result()", kBtwNames, 3, 2};
constexpr char kToolResult[] = "ToolResult";
constexpr const char* kToolNames[] = {"name", "output", "exit_code"};
// All three are required, as they are for skill_info.
constexpr ParamSpec kTool{"tool_result()", kToolNames, 3, 3};
constexpr char kSkillInfo[] = "SkillInfo";
constexpr const char* kSkillNames[] = {"name", "description", "kind"};
constexpr ParamSpec kSkill{"skill_info()", kSkillNames, 3, 3};

// Every parameter kind of the kit, echoed back as a tuple.
constexpr const char* kProbeNames[] = {"text", "count", "flag", "ratio", "names", "mapping",
                                       "signed", "small"};
// Eight parameters, of which text and count are required.
constexpr ParamSpec kProbe{"Probe.run()", kProbeNames, 8, 2};
// Converts every slot of a kProbe call and echoes the values as a tuple.
PyObject* echo_probe(const Args& a) {
  // These defaults are what is echoed for absent slots. ratio starts at 1.0, as the run docstring
  // states.
  std::string text;
  uint64_t count = 0;
  bool flag = false;
  double ratio = 1.0;
  std::optional<std::vector<std::string>> names;
  std::optional<std::map<std::string, std::string>> mapping;
  int64_t signed_value = 0;
  uint32_t small = 0;
  if (!a.read(0, text) || !a.read(1, count) || !a.read(2, flag) || !a.read(3, ratio) ||
      !a.read(4, names) || !a.read(5, mapping) || !a.read(6, signed_value) || !a.read(7, small))
    return nullptr;
  // An absent mapping becomes None in slot five. A given one becomes a new dict filled below.
  Ref py_map = Ref::steal(mapping ? PyDict_New() : Py_NewRef(Py_None));
  if (!py_map) return nullptr;
  if (mapping) {
    for (const auto& [k, v] : *mapping) {
      Ref pv = Ref::steal(to_py(v));
      if (!pv || PyDict_SetItemString(py_map.get(), k.c_str(), pv.get()) < 0) return nullptr;
    }
  }
  // There is no t5, because slot five is py_map.
  Ref t0 = Ref::steal(to_py(text)), t1 = Ref::steal(to_py(count)), t2 = Ref::steal(to_py(flag)),
      t3 = Ref::steal(to_py(ratio)), t4 = Ref::steal(to_py(names)),
      t6 = Ref::steal(to_py(signed_value)), t7 = Ref::steal(to_py(small));
  if (!t0 || !t1 || !t2 || !t3 || !t4 || !t6 || !t7) return nullptr;
  // PyTuple_Pack takes its own references, and the Refs release theirs on return.
  return PyTuple_Pack(8, t0.get(), t1.get(), t2.get(), t3.get(), t4.get(), py_map.get(),
                      t6.get(), t7.get());
}

PyObject* probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a(kProbe);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    return echo_probe(a);
  });
}

PyObject* fault(PyObject*, PyObject*) {
  // Lets tests see how guarded reports a Fault thrown from inside a function.
  return guarded<PyObject*>(nullptr, []() -> PyObject* { throw Fault("invariant broken on purpose"); });
}

// --- Probe: a class exercising every wrapper of the kit (methods with and without parameters,
// a static method, a constructor, generated and written properties, __len__) and borrows held
// across calls back into Python.

struct ProbeValue {
  // Backs the text property, the label and the constructor's joined strings.
  std::string text;
  uint64_t count = 0;
  // What len() returns. It is set only through the length property.
  uint64_t length = 0;
  static ClassCell& py_class();
};

constexpr const char* kProbeNewNames[] = {"a", "b", "c", "flag"};
// Four parameters, the first three required.
constexpr ParamSpec kProbeNew{"Probe.__new__()", kProbeNewNames, 4, 3};
bool probe_new(const Args& a, ProbeValue& v) {
  std::string x, y, z;
  bool flag = false;
  if (!a.read(0, x) || !a.read(1, y) || !a.read(2, z) || !a.read(3, flag)) return false;
  // For example, Probe("x", "y", "z") gives text "xyz" and count 0. Adding flag=True gives count
  // 1.
  v.text = x + y + z;
  v.count = flag ? 1 : 0;
  return true;
}

PyObject* probe_run(Instance<ProbeValue>&, const Args& a) { return echo_probe(a); }

constexpr const char* kPairNames[] = {"first", "second"};
constexpr ParamSpec kPair{"Probe.pair()", kPairNames, 2, 2};
PyObject* probe_pair(Instance<ProbeValue>&, const Args& a) {
  uint64_t x = 0, y = 0;
  if (!a.read(0, x) || !a.read(1, y)) return nullptr;
  // The sum of the two counts, with both arguments required.
  return to_py(x + y);
}

// Calls `callback()` while holding the object (exclusively for hold, shared for peek).
constexpr const char* kCallbackNames[] = {"callback"};
constexpr ParamSpec kHold{"Probe.hold()", kCallbackNames, 1, 1};
constexpr ParamSpec kPeek{"Probe.peek()", kCallbackNames, 1, 1};
// Shared by hold and peek. They differ only in the access mode given in probe_spec, and the object
// stays held while Python runs the callback.
PyObject* probe_call_back(Instance<ProbeValue>&, const Args& a) { return PyObject_CallNoArgs(a[0]); }

PyObject* probe_fault(Instance<ProbeValue>&) { throw Fault("fault while holding the object"); }

constexpr const char* kMakeNames[] = {"text"};
constexpr ParamSpec kMake{"Probe.make()", kMakeNames, 1, 1};
// A new value with only its text set, so count and length start at 0.
PyObject* probe_make(const Args& a) {
  ProbeValue v;
  if (!a.read(0, v.text)) return nullptr;
  return make_instance(std::move(v));
}

// Setting label to "a" and then reading it gives "<a>", because the setter stores the raw text.
PyObject* probe_label(Instance<ProbeValue>& self) { return to_py("<" + self.value.text + ">"); }
bool probe_set_label(Instance<ProbeValue>& self, std::string v) {
  self.value.text = std::move(v);
  return true;
}

// Always a value, so len() never fails here.
std::optional<uint64_t> probe_len(Instance<ProbeValue>& self) { return self.value.length; }

ClassSpec probe_spec() {
  using V = ProbeValue;
  ClassSpec s = value_class<V>("ovrin_code_testing.Probe", "A test object for the kit's wrappers.");
  s.signature = "(a, b, c, flag=False)";
  // The constructor reads arguments through kProbeNew, and probe_new fills the value.
  s.new_fn = &constructor<V, kProbeNew, &probe_new>;
  s.methods = {
      fastcall_def("run", &method<V, Access::shared, kProbe, &probe_run>,
                   "run($self, text, count, flag=False, ratio=1.0, names=None, mapping=None, "
                   "signed=0, small=0)\n--\n\nEcho the converted arguments."),
      fastcall_def("pair", &method<V, Access::shared, kPair, &probe_pair>,
                   "pair($self, first, second)\n--\n\nAdd two counts."),
      fastcall_def("hold", &method<V, Access::exclusive, kHold, &probe_call_back>,
                   "hold($self, callback)\n--\n\nCall back while holding the object exclusively."),
      fastcall_def("peek", &method<V, Access::shared, kPeek, &probe_call_back>,
                   "peek($self, callback)\n--\n\nCall back while holding the object shared."),
      noargs_def("fault", &method_noargs<V, Access::exclusive, &probe_fault>,
                 "fault($self)\n--\n\nFail with an internal fault."),
      static_def("make", &static_method<kMake, &probe_make>, "make(text)\n--\n\nA new probe."),
  };
  // label and shown read the same function, and only label can be set.
  s.properties = {
      settable_field<V, &V::text>("text"),
      settable_field<V, &V::count>("count"),
      settable_field<V, &V::length>("length"),
      settable_computed<V, std::string, &probe_label, &probe_set_label>("label"),
      computed<V, &probe_label>("shown"),
  };
  // The sequence length slot, so len(probe) calls probe_len.
  s.slots = {{Py_sq_length, reinterpret_cast<void*>(&length<V, &probe_len>)}};
  return s;
}

ClassCell& ProbeValue::py_class() {
  // The spec is built on the first call and reused afterwards.
  static ClassCell cell(&probe_spec);
  return cell;
}

// --- calls into Python from threads where they must be refused

rt::Task<Result<json::Value, std::string>> call_here(std::shared_ptr<Ref> callable) {
  // Calls the callable on whichever runtime thread runs the task. An error result is expected
  // here.
  co_return call_python_callable(*callable);
}

// Calls `callable()` directly on a runtime worker thread, which must not take the lock.
PyObject* call_on_worker(PyObject*, PyObject* callable) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // An error from the call is raised as RuntimeError. Success gives None.
    auto r = run_blocking(call_here(std::make_shared<Ref>(Ref::borrow(callable))));
    if (!r) return nullptr;
    if (!*r) return raise(PyExc_RuntimeError, r->error());
    Py_RETURN_NONE;
  });
}

// Filled by the pool job and read by the exit handler. The condition variable lets the handler
// wait for the job.
struct ShutdownCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string outcome;
};

ShutdownCall& shutdown_call() {
  // Never freed, so the exit handler can still use it after the interpreter is gone.
  static auto* s = new ShutdownCall;
  return *s;
}

// At process exit, after the interpreter is gone: tells how the call went.
void report_shutdown_call() {
  ShutdownCall& s = shutdown_call();
  std::unique_lock lk(s.mu);
  // Waits up to ten seconds. If the job never marks done, "never ran" is printed instead.
  s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.done; });
  std::fprintf(stderr, "shutdown call: %s\n", s.done ? s.outcome.c_str() : "never ran");
}

rt::Task<void> call_once_finalising(std::shared_ptr<Ref> callable) {
  auto job = [callable] {
    // Polls every millisecond, up to 30000 times, for finalisation to begin, and then makes the
    // call either way.
    for (int i = 0; i < 30000 && _Py_IsFinalizing() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto r = call_python_callable(*callable);
    ShutdownCall& s = shutdown_call();
    {
      std::lock_guard lk(s.mu);
      // "called" on success, otherwise the error text.
      s.outcome = r ? std::string("called") : r.error();
      s.done = true;
    }
    // Notified after the lock is released, so the woken handler can take it at once.
    s.cv.notify_all();
  };
  (void)co_await rt::spawn_blocking(std::move(job));
}

// Calls `callable()` from the blocking pool once the interpreter has begun to finalise; the
// outcome is written to standard error when the process exits.
PyObject* call_during_shutdown(PyObject*, PyObject* callable) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Registered on each call, so calling this twice prints two reports at exit.
    if (std::atexit(&report_shutdown_call) != 0) return raise(PyExc_RuntimeError, "atexit failed");
    // Dropping the handle detaches the task.
    rt::JoinHandle<void> handle = rt::spawn(call_once_finalising(std::make_shared<Ref>(Ref::borrow(callable))));
    Py_RETURN_NONE;
  });
}

PyObject* json_back(Result<json::Value, json::Error> value) {
  // A core reader error becomes a ValueError carrying its message.
  if (!value) return raise(PyExc_ValueError, "Invalid JSON: " + value.error().to_string());
  Ref json = import_json();
  if (!json) return nullptr;
  return json_value_to_py(json.get(), *value);
}

// Python value -> core value (directly where it can) -> core writer -> json.loads.
PyObject* json_round_trip(PyObject*, PyObject* obj) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Null when the Python-side conversion failed. Otherwise the core result, which json_back
    // checks.
    auto value = py_json_value(obj);
    if (!value) return nullptr;
    return json_back(std::move(*value));
  });
}

// The same always through json.dumps and the core reader.
PyObject* json_text_round_trip(PyObject*, PyObject* obj) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<std::string> text = py_json_dumps(obj);
    if (!text) return nullptr;
    return json_back(json::parse(*text));
  });
}

PyObject* attachments(PyObject*, PyObject* list) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Every element must be a dict, and one bad element rejects the whole list.
    if (!PyList_Check(list)) return raise(PyExc_TypeError, "expected a list of dicts");
    std::vector<PyObject*> dicts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      // Borrowed items. The list is not changed during the loop.
      PyObject* d = PyList_GET_ITEM(list, i);
      if (!PyDict_Check(d)) return raise(PyExc_TypeError, "expected a list of dicts");
      dicts.push_back(d);
    }
    auto pairs = attachments_from_py(dicts);
    if (!pairs) return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    for (const Attachment& at : *pairs) {
      // Each pair becomes a tuple of its data as bytes and its media type as a string.
      Ref item = Ref::steal(Py_BuildValue("(y#s#)", at.data.data(), static_cast<Py_ssize_t>(at.data.size()),
                                          at.media_type.data(), static_cast<Py_ssize_t>(at.media_type.size())));
      if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

// Sample core lists through the dict conversions: (scheduled tasks, commands, external tasks).
PyObject* record_dicts(PyObject*, PyObject*) {
  // Fixed samples: one recurring task and one one-off task, a command with usage text and one
  // without it.
  std::vector<code::ScheduledTaskInfo> tasks = {
      {"ab12cd34", "check the build", 300, true, 2, 299},
      {"ef56ab78", "once", 0, false, 0, 0}};
  std::vector<code::CommandInfo> commands = {{"help", "List commands", std::nullopt},
                                             {"cron", "Schedule a prompt", "/cron <secs> <prompt>"}};
  code::ExternalTask ext;
  ext.task_id = "t-1";
  ext.session_id = "s-1";
  ext.lane = code::SessionLane::Execute;
  ext.command_type = "python";
  ext.payload = json::Value::object({{"b", 1}, {"a", json::Value::array({"x", nullptr})}});
  ext.timeout_ms = 5000;
  // Left with its other fields unset, to show how the conversion treats absent values.
  code::ExternalTask bare;
  bare.task_id = "t-2";
  bare.lane = code::SessionLane::Generate;
  bare.command_type = "llm";
  Ref a = Ref::steal(scheduled_tasks_to_py(tasks));
  Ref b = Ref::steal(commands_to_py(commands));
  Ref c = Ref::steal(external_tasks_to_py({ext, bare}));
  // Null if any conversion failed. The Refs release whatever was built.
  if (!a || !b || !c) return nullptr;
  return PyTuple_Pack(3, a.get(), b.get(), c.get());
}

// No docstrings are given, and the all-null entry ends the table.
PyMethodDef g_methods[] = {
    fastcall_def("feed_events", &feed_events, nullptr),
    noargs_def("sample_events", &sample_events, nullptr),
    noargs_def("gated_stream", &gated_stream, nullptr),
    fastcall_def("gate_wait", &gate_wait, nullptr),
    noargs_def("gate_open", &gate_open, nullptr),
    noargs_def("gate_waiters", &gate_waiters, nullptr),
    fastcall_def("block", &block, nullptr),
    noargs_def("cancelled_blocks", &cancelled_blocks, nullptr),
    fastcall_def("wait_producers", &wait_producers, nullptr),
    {"call_on_runtime", &call_on_runtime, METH_O, nullptr},
    fastcall_def("agent_result", &record<kAgentResult, kResult>, nullptr),
    fastcall_def("btw_result", &record<kBtwResult, kBtw>, nullptr),
    fastcall_def("tool_result", &record<kToolResult, kTool>, nullptr),
    fastcall_def("skill_info", &record<kSkillInfo, kSkill>, nullptr),
    fastcall_def("probe", &probe, nullptr),
    noargs_def("fault", &fault, nullptr),
    {"json_round_trip", &json_round_trip, METH_O, nullptr},
    {"json_text_round_trip", &json_text_round_trip, METH_O, nullptr},
    {"attachments", &attachments, METH_O, nullptr},
    {"record_dicts", &record_dicts, METH_NOARGS, nullptr},
    {"call_on_worker", &call_on_worker, METH_O, nullptr},
    {"call_during_shutdown", &call_during_shutdown, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 means the module keeps its state in process globals, such as g_api and the gate.
PyModuleDef g_testing_def = {
    PyModuleDef_HEAD_INIT, "ovrin_code_testing", "Test hooks of ovrin_code; not a public API.",
    -1, g_methods, nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_module() {
  // The installed module's interface; importing the capsule imports the module.
  auto* api = static_cast<const OvrinNativeApi*>(PyCapsule_Import(kNativeApiCapsule, 0));
  if (!api) return nullptr;
  // On a mismatch, g_api stays unset and the import fails with ImportError.
  if (api->version != kOvrinNativeApiVersion) {
    return raise(PyExc_ImportError, "ovrin_code offers another version of its native interface");
  }
  // Set before the module exists, so every function it exposes can use it.
  g_api = api;
  Ref m = Ref::steal(PyModule_Create(&g_testing_def));
  if (!m) return nullptr;
  // Built on first use through ProbeValue's ClassCell. A null type fails the import.
  PyTypeObject* probe = ProbeValue::py_class().type();
  if (!probe || PyModule_AddObjectRef(m.get(), "Probe", reinterpret_cast<PyObject*>(probe)) < 0)
    return nullptr;
  return m.release();
}

}  // namespace
}  // namespace ovrin::py

PyMODINIT_FUNC PyInit_ovrin_code_testing(void) {
  // Any throw during initialisation is caught by guarded and returned as null.
  return ovrin::py::guarded<PyObject*>(nullptr, [] { return ovrin::py::init_module(); });
}

/*
 * Implements the C function table published in the module's capsule. open_event_stream makes a
 * bounded channel: its receiving end becomes a Python EventStream, and its sending end is boxed in
 * an OvrinEventFeed that the caller owns. feed_send decodes JSON into an agent event and pushes it
 * through that sender by blocking on a coroutine; feed_close deletes the box. make_record parses a
 * JSON object and fills one of four record values through FieldReader before wrapping it as a
 * Python instance. add_native_api publishes g_api.
 */
#include "python/native_api.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "core/records/agent_event.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/spawn.hpp"
#include "python/event_stream.hpp"
#include "python/records.hpp"

// Holds only the sending end of the stream's channel, so deleting the feed drops that sender.
struct OvrinEventFeed {
  ovrin::rt::mpsc::Sender<ovrin::code::AgentEvent> tx;
};

namespace ovrin::py {
namespace {

PyObject* open_event_stream(size_t capacity, OvrinEventFeed** feed) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto [tx, rx] = rt::mpsc::channel<code::AgentEvent>(capacity);
    // The receiving end moves into the stream. The feed is allocated only once the stream exists,
    // so on failure `*feed` is left untouched.
    PyObject* stream = make_event_stream(std::move(rx));
    if (!stream) return nullptr;
    *feed = new OvrinEventFeed{std::move(tx)};
    return stream;
  });
}

rt::Task<bool> send_event(rt::mpsc::Sender<code::AgentEvent> tx, code::AgentEvent event) {
  auto sent = co_await tx.send(std::move(event));
  co_return sent.has_value();
}

int feed_send(OvrinEventFeed* feed, const char* event_json, size_t size) {
  try {
    auto event = json::from_str<code::AgentEvent>(std::string_view(event_json, size));
    if (!event) return -1;
    // block_on waits for send_event on this thread. The call returns 1 only when block_on produced
    // a value and the send reported success.
    auto sent = rt::block_on(send_event(feed->tx, std::move(*event)));
    return sent && *sent ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void feed_close(OvrinEventFeed* feed) { delete feed; }

// Reads the members of `fields` that are present; `ok` turns false on a wrong type.
struct FieldReader {
  const json::Value& fields;
  bool ok = true;

  void text(const char* key, std::string& out) {
    if (const json::Value* v = fields.get(key)) {
      if (const std::string* s = v->get_string()) out = *s;
      else ok = false;
    }
  }
  template <class N>
  void number(const char* key, N& out) {
    // A missing key leaves `out` at its current value.
    if (const json::Value* v = fields.get(key)) {
      std::optional<uint64_t> u = v->get_u64();
      std::optional<int64_t> i = v->get_i64();
      // Reads the number as unsigned first, then signed, and keeps it only if it fits N. For a
      // 32-bit N, 5000000000 fits neither check, so `ok` turns false and the field is not written.
      if (u && std::in_range<N>(*u)) out = static_cast<N>(*u);
      else if (i && std::in_range<N>(*i)) out = static_cast<N>(*i);
      else ok = false;
    }
  }
  template <class V>
  void token_counts(V& v) {
    number("prompt_tokens", v.prompt_tokens);
    number("completion_tokens", v.completion_tokens);
    number("total_tokens", v.total_tokens);
  }
};

template <class V, class Fill>
PyObject* make_from(const json::Value& fields, Fill fill) {
  // Value-initialised, so fields absent from the JSON keep their defaults.
  V v{};
  FieldReader r{fields};
  fill(r, v);
  // The reader goes on after a bad field, but any bad field rejects the whole record.
  if (!r.ok) return raise(PyExc_TypeError, "a field has the wrong type");
  return make_instance(std::move(v));
}

PyObject* make_record(const char* class_name, const char* fields_json, size_t size) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto parsed = json::parse(std::string_view(fields_json, size));
    if (!parsed || !parsed->is_object()) return raise(PyExc_ValueError, "expected a JSON object");
    const json::Value& f = *parsed;
    std::string_view name = class_name;
    // The class name is compared as text. A name that matches none of the four cases ends in the
    // ValueError below.
    if (name == "AgentResult") {
      return make_from<AgentResultValue>(f, [](FieldReader& r, AgentResultValue& v) {
        r.text("text", v.text);
        r.number("tool_calls_count", v.tool_calls_count);
        r.token_counts(v);
      });
    }
    if (name == "BtwResult") {
      return make_from<BtwResultValue>(f, [](FieldReader& r, BtwResultValue& v) {
        r.text("question", v.question);
        r.text("answer", v.answer);
        r.token_counts(v);
      });
    }
    if (name == "ToolResult") {
      return make_from<ToolResultValue>(f, [](FieldReader& r, ToolResultValue& v) {
        r.text("name", v.name);
        r.text("output", v.output);
        r.number("exit_code", v.exit_code);
      });
    }
    if (name == "SkillInfo") {
      return make_from<SkillInfoValue>(f, [](FieldReader& r, SkillInfoValue& v) {
        r.text("name", v.name);
        r.text("description", v.description);
        r.text("kind", v.kind);
      });
    }
    return raise(PyExc_ValueError, "no record class '" + std::string(name) + "'");
  });
}

// Member order follows OvrinNativeApi: the version, then the four functions.
const OvrinNativeApi g_api = {kOvrinNativeApiVersion, &open_event_stream, &feed_send,
                              &feed_close, &make_record};

}  // namespace

bool add_native_api(PyObject* module) {
  // The capsule points at the static const table and has no destructor, since the table lives as
  // long as the module's code. PyModule_AddObjectRef adds its own reference, and the Ref drops the
  // local one.
  Ref capsule = Ref::steal(
      PyCapsule_New(const_cast<OvrinNativeApi*>(&g_api), kNativeApiCapsule, nullptr));
  return capsule && PyModule_AddObjectRef(module, "_native_api", capsule.get()) == 0;
}

}  // namespace ovrin::py

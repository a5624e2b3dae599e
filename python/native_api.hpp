// The C-level interface the module offers to other native extensions loaded into the same
// process, as the capsule "ovrin_code._native_api". An extension reaches the module's own
// classes and runtime through it instead of linking a second copy of them (the runtime and the
// classes are process-wide state of this one shared object). Only C types cross it, so the
// other side needs no matching build of the core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "python/kit/python.hpp"

extern "C" {

struct OvrinEventFeed;

struct OvrinNativeApi {
  uint32_t version;  // kOvrinNativeApiVersion
  // A new EventStream and the feed that writes its events, at most `capacity` waiting. Needs
  // the interpreter lock; nullptr with an exception set on failure.
  PyObject* (*open_event_stream)(size_t capacity, OvrinEventFeed** feed);
  // Queues one agent event given in its JSON form ("type" and the event's fields), waiting
  // while the stream is full: 1 once queued, 0 when the stream has gone, -1 when the text is
  // no event. Call without the interpreter lock, from a thread that is no worker of the
  // module's runtime.
  int (*feed_send)(OvrinEventFeed* feed, const char* event_json, size_t size);
  // Ends the feed (the stream ends after the events already queued) and frees it. Any thread.
  void (*feed_close)(OvrinEventFeed* feed);
  // A new AgentResult, BtwResult, ToolResult or SkillInfo from a JSON object of its fields
  // (missing ones keep their defaults). Needs the interpreter lock; nullptr with an exception
  // set on failure.
  PyObject* (*make_record)(const char* class_name, const char* fields_json, size_t size);
};

}  // extern "C"

namespace ovrin::py {

inline constexpr uint32_t kOvrinNativeApiVersion = 1;
inline constexpr const char* kNativeApiCapsule = "ovrin_code._native_api";

// Adds the capsule to the module as `_native_api`.
bool add_native_api(PyObject* module);

}  // namespace ovrin::py

// SessionOptions: the per-session settings a Python program fills in and hands to Agent.session
// and its siblings. It only stores values (checking their Python types); what they mean is
// decided when a snapshot of them is turned into the core session options.
// Needs the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/session/session_options.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

struct InlineSkill {
  std::string name;
  std::string kind;  // "persona" or "instruction"
  std::string content;
};

// A Python object held by an option; copying takes a new reference.
class Held {
 public:
  Held() = default;
  explicit Held(PyObject* o) : ref_(o ? Ref::borrow(o) : Ref()) {}
  Held(const Held& o) : Held(o.get()) {}
  Held& operator=(const Held& o) {
    if (this != &o) ref_ = o.get() ? Ref::borrow(o.get()) : Ref();
    return *this;
  }
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) noexcept = default;
  PyObject* get() const { return ref_.get(); }
  explicit operator bool() const { return static_cast<bool>(ref_); }
  void reset() { ref_.reset(); }

 private:
  Ref ref_;
};

struct SessionOptionsValue {
  std::optional<std::string> model;
  bool builtin_skills = false;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> agent_dirs;
  std::optional<code::SessionQueueConfig> queue_config;
  bool auto_compact = false;
  std::optional<float> auto_compact_threshold;
  Held memory_store;
  Held session_store;
  Held security_provider;
  Held document_parser_registry;
  std::vector<Held> plugins;
  std::optional<std::string> role;
  std::optional<std::string> guidelines;
  std::optional<std::string> response_style;
  std::optional<std::string> extra;
  std::optional<uint64_t> max_tool_rounds;
  bool planning = false;
  bool goal_tracking = false;
  std::optional<uint32_t> max_parse_retries;
  std::optional<uint64_t> tool_timeout_ms;
  std::optional<uint32_t> circuit_breaker_threshold;
  std::optional<float> temperature;
  std::optional<uint64_t> thinking_budget;
  std::optional<bool> continuation_enabled;
  std::optional<uint32_t> max_continuation_turns;
  std::optional<std::string> session_id;
  bool auto_save = false;
  Held vesk_transport;
  std::vector<InlineSkill> inline_skills;

  int traverse(visitproc visit, void* arg) const;
  void clear();
  static ClassCell& py_class();
};

// Reads `o` (a SessionOptions or a subclass) into the core options: plain values only, the
// classes of the held objects already recognised, so that the session can be built without the
// lock; nothing is opened or created here. False with TypeError set, also for a security
// provider of a class the session does not know.
bool snapshot_options(PyObject* o, code::SessionOptions& out);

}  // namespace ovrin::py

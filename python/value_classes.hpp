// Small value classes a program hands to SessionOptions: the lane queue settings, the session
// and memory stores, the default security provider, the document parser settings and registry,
// and the harness transports. Each holds its settings (or a core handle) by value; the readers
// below are what session set-up uses to turn an assigned object into core options. Everything
// here needs the interpreter lock and touches no runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config/parser_config.hpp"
#include "core/default_parser/default_parser.hpp"
#include "core/records/settings.hpp"
#include "core/skills/plugin.hpp"
#include "core/store/memory_session_store.hpp"
#include "python/kit/object.hpp"
#include "vesk/client.hpp"

namespace ovrin::py {

// --- Lane queue

struct SessionQueueConfigValue : code::SessionQueueConfig {
  static ClassCell& py_class();
};

// "control", "query", "execute", "generate", matched exactly; otherwise ValueError
// "Invalid lane '{}'. Must be: control, query, execute, or generate" and nothing.
std::optional<code::SessionLane> parse_lane(const std::string& name);
// "internal", "external", "hybrid", matched exactly; otherwise ValueError
// "Invalid handler mode '{}'. Must be: internal, external, or hybrid" and nothing.
std::optional<code::TaskHandlerMode> parse_handler_mode(const std::string& name);

// A new SessionQueueConfig object holding a copy of `config`.
PyObject* make_queue_config(const code::SessionQueueConfig& config);
// A copy of the record of a SessionQueueConfig object; TypeError naming the class otherwise.
bool read_queue_config(PyObject* o, code::SessionQueueConfig& out);

// --- Stores and security provider

struct FileSessionStoreValue {
  std::string dir;
  static ClassCell& py_class();
};

// Owns one in-memory store for the object's lifetime, so sessions saved through it can be
// resumed through it.
struct MemorySessionStoreValue {
  std::shared_ptr<code::MemorySessionStore> store;
  static ClassCell& py_class();
};

struct FileMemoryStoreValue {
  std::string dir;
  static ClassCell& py_class();
};

struct DefaultSecurityProviderValue {
  static ClassCell& py_class();
};

// What an object assigned to a session-store slot stands for. Nothing when `o` is of another
// class (no error set).
std::optional<std::string> file_session_store_dir(PyObject* o);
code::SessionStoreHandle memory_session_store_of(PyObject* o);
// The memory directory of a FileMemoryStore object; nothing for another class.
std::optional<std::string> file_memory_store_dir(PyObject* o);
bool is_default_security_provider(PyObject* o);

// --- Skill plugins

struct SkillPluginValue {
  std::string name;
  std::vector<std::string> skills;
  static ClassCell& py_class();
};

// The core plugin of a SkillPlugin object, holding copies of its values; null for another class.
code::PluginHandle skill_plugin_of(PyObject* o);

// --- Document parsers

struct DefaultParserOcrConfigValue : code::DefaultParserOcrConfig {
  // A new Python object starts with OCR off.
  DefaultParserOcrConfigValue() { enabled = false; }
  static ClassCell& py_class();
};

struct DefaultParserConfigValue : code::DefaultParserConfig {
  static ClassCell& py_class();
};

// A core registry built when the object is constructed and never changed; every session made
// from options holding the object shares it.
struct DocumentParserRegistryValue {
  std::shared_ptr<code::DocumentParserRegistry> registry;
  static ClassCell& py_class();
};

// The core registry of a DocumentParserRegistry object; null for another class.
std::shared_ptr<code::DocumentParserRegistry> document_parser_registry_of(PyObject* o);

// --- Harness transports

struct StdioTransportValue {
  std::string program;
  std::vector<std::string> args;
  static ClassCell& py_class();
};

struct HttpTransportValue {
  std::string url;
  std::optional<std::string> auth_token;
  static ClassCell& py_class();
};

struct WebSocketTransportValue {
  std::string url;
  std::optional<std::string> auth_token;
  static ClassCell& py_class();
};

struct UnixSocketTransportValue {
  std::string path;
  static ClassCell& py_class();
};

// The harness transport an object names; nothing for another class.
std::optional<vesk::VeskTransportConfig> vesk_transport_of(PyObject* o);

}  // namespace ovrin::py

/*
 * Defines the Python classes for search settings. SearchHealthConfig and SearchEngineConfig are
 * small wrappers with settable fields, and SearchConfig holds a timeout, an optional health
 * setting and a table of engine settings keyed by name. Values pass between the wrappers and the
 * core config types through base-class casts. Getters build a new wrapper from a copy, so editing
 * a returned object leaves the SearchConfig unchanged; changes take effect only through set_engine
 * or by assigning health.
 */
#include "python/search_config.hpp"

#include "platform/text/float_display.hpp"

namespace ovrin::py {
namespace {

// --- SearchHealthConfig

constexpr const char* kHealthNames[] = {"max_failures", "suspend_seconds"};
constexpr ParamSpec kHealthNew{"SearchHealthConfig.__new__()", kHealthNames, 2, 0};

// The reads are chained with &&, so the first read that fails stops the constructor and the later
// fields are not read.
bool health_new(const Args& a, SearchHealthValue& v) {
  return a.read(0, v.max_failures) && a.read(1, v.suspend_seconds);
}

PyObject* health_repr(Instance<SearchHealthValue>& self) {
  return to_py("SearchHealthConfig(max_failures=" + std::to_string(self.value.max_failures) +
               ", suspend_seconds=" + std::to_string(self.value.suspend_seconds) + ")");
}

ClassSpec health_spec() {
  using V = SearchHealthValue;
  ClassSpec s = value_class<V>("builtins.SearchHealthConfig",
                               "Health monitor configuration for search engines.");
  s.signature = "(max_failures=3, suspend_seconds=60)";
  s.new_fn = &constructor<V, kHealthNew, &health_new>;
  s.properties = {settable_field<V, &V::max_failures>("max_failures",
                                                      "Failures in a row that suspend an engine."),
                  settable_field<V, &V::suspend_seconds>("suspend_seconds",
                                                         "How long a suspended engine rests.")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &health_repr>)}};
  return s;
}

// --- SearchEngineConfig

constexpr const char* kEngineNames[] = {"enabled", "weight", "timeout"};
constexpr ParamSpec kEngineNew{"SearchEngineConfig.__new__()", kEngineNames, 3, 0};

bool engine_new(const Args& a, SearchEngineValue& v) {
  return a.read(0, v.enabled) && a.read(1, v.weight) && a.read(2, v.timeout);
}

PyObject* engine_repr(Instance<SearchEngineValue>& self) {
  const SearchEngineValue& v = self.value;
  // An optional timeout shows as Some(n) or None, and enabled as lowercase true or false: a
  // timeout of 5 shows "timeout=Some(5)", and an unset one shows "timeout=None".
  std::string timeout = v.timeout ? "Some(" + std::to_string(*v.timeout) + ")" : "None";
  return to_py(std::string("SearchEngineConfig(enabled=") + (v.enabled ? "true" : "false") +
               ", weight=" + text::display_f64(v.weight) + ", timeout=" + timeout + ")");
}

ClassSpec engine_spec() {
  using V = SearchEngineValue;
  ClassSpec s = value_class<V>("builtins.SearchEngineConfig", "Configuration for a search engine.");
  s.signature = "(enabled=True, weight=1.0, timeout=None)";
  s.new_fn = &constructor<V, kEngineNew, &engine_new>;
  s.properties = {settable_field<V, &V::enabled>("enabled", "Whether the engine is asked."),
                  settable_field<V, &V::weight>("weight", "Weight of its results in the merge."),
                  settable_field<V, &V::timeout>("timeout",
                                                 "Seconds the engine may take, or None.")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &engine_repr>)}};
  return s;
}

// --- SearchConfig

bool read_health(PyObject* o, std::optional<code::SearchHealthConfig>& out) {
  // None means no health settings. The optional is reset rather than left holding a previous
  // value, and this counts as a successful read.
  if (o == Py_None) {
    out.reset();
    return true;
  }
  SearchHealthValue h;
  if (!read_instance(o, h)) return false;
  // The cast keeps only the core config part of the wrapper, which is what SearchConfig stores.
  out = static_cast<code::SearchHealthConfig>(h);
  return true;
}

constexpr const char* kConfigNames[] = {"timeout", "health"};
constexpr ParamSpec kConfigNew{"SearchConfig.__new__()", kConfigNames, 2, 0};

bool config_new(const Args& a, SearchConfigValue& v) {
  if (!a.read(0, v.timeout)) return false;
  // a[1] is null when health was not passed, and then the value keeps its default. Anything that
  // is neither None nor a SearchHealthConfig is reported as a type error on the "health" argument.
  if (a[1] && !read_health(a[1], v.health)) {
    name_type_error("health");
    return false;
  }
  return true;
}

PyObject* get_health(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return detail::with_self<SearchConfigValue, Access::shared>(
        self, [](Instance<SearchConfigValue>& inst) -> PyObject* {
          // An unset health reads as None. Otherwise the caller gets a new SearchHealthConfig
          // copied from the stored value, so changing it has no effect until it is assigned back.
          if (!inst.value.health) Py_RETURN_NONE;
          SearchHealthValue h;
          static_cast<code::SearchHealthConfig&>(h) = *inst.value.health;
          return make_instance(std::move(h));
        });
  });
}

int set_health(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&]() -> int {
    // A null value means del config.health, which is refused. Assigning None is how health is
    // cleared.
    if (!value) return refuse_delete();
    std::optional<code::SearchHealthConfig> h;
    // The value is converted before the instance is borrowed, so an invalid value fails without
    // touching the stored health.
    if (!read_health(value, h)) {
      name_type_error("health");
      return -1;
    }
    Instance<SearchConfigValue>* inst = instance_of<SearchConfigValue>(self);
    if (!inst) return -1;
    // Writing needs exclusive access. If the borrow cannot be taken, the setter returns -1 and the
    // stored health stays as it was.
    Borrow b = Borrow::take(inst->borrow, Access::exclusive);
    if (!b) return -1;
    inst->value.health = std::move(h);
    return 0;
  });
}

constexpr const char* kSetEngineNames[] = {"name", "config"};
constexpr ParamSpec kSetEngine{"SearchConfig.set_engine()", kSetEngineNames, 2, 2};

PyObject* set_engine(Instance<SearchConfigValue>& self, const Args& a) {
  std::string name;
  if (!a.read(0, name)) return nullptr;
  SearchEngineValue engine;
  if (!read_instance(a[1], engine)) {
    name_type_error("config");
    return nullptr;
  }
  // operator[] inserts a new name or overwrites an existing one, so calling set_engine twice with
  // the same name keeps the last config.
  self.value.engine[name] = static_cast<code::SearchEngineConfig>(engine);
  Py_RETURN_NONE;
}

constexpr const char* kGetEngineNames[] = {"name"};
constexpr ParamSpec kGetEngine{"SearchConfig.get_engine()", kGetEngineNames, 1, 1};

PyObject* get_engine(Instance<SearchConfigValue>& self, const Args& a) {
  std::string name;
  if (!a.read(0, name)) return nullptr;
  auto it = self.value.engine.find(name);
  // An unknown name returns None rather than raising KeyError.
  if (it == self.value.engine.end()) Py_RETURN_NONE;
  SearchEngineValue engine;
  // This builds a copy; to change an engine, the caller must pass the edited object back through
  // set_engine.
  static_cast<code::SearchEngineConfig&>(engine) = it->second;
  return make_instance(std::move(engine));
}

PyObject* engine_names(Instance<SearchConfigValue>& self) {
  std::vector<std::string> names;
  // Names come out in the engine table's own iteration order.
  for (const auto& [name, engine] : self.value.engine) names.push_back(name);
  return to_py(names);
}

PyObject* config_repr(Instance<SearchConfigValue>& self) {
  const SearchConfigValue& v = self.value;
  // The repr shows only the engine count and whether health is set: for example, two engines and
  // no health give "engines=2, health=false".
  return to_py("SearchConfig(timeout=" + std::to_string(v.timeout) +
               ", engines=" + std::to_string(v.engine.size()) +
               ", health=" + (v.health ? "true" : "false") + ")");
}

ClassSpec config_spec() {
  using V = SearchConfigValue;
  ClassSpec s = value_class<V>("builtins.SearchConfig",
                               "Search engine configuration (ovrin-search integration).");
  s.signature = "(timeout=10, health=None)";
  s.new_fn = &constructor<V, kConfigNew, &config_new>;
  // health needs its own getter and setter because it converts between the stored optional core
  // value and a SearchHealthConfig instance, or None.
  s.properties = {settable_field<V, &V::timeout>("timeout", "Seconds a search may take."),
                  {"health", &get_health, &set_health,
                   "Engine health settings (SearchHealthConfig), or None.", nullptr}};
  // set_engine changes the engine table and so takes exclusive access; get_engine and engine_names
  // only read it and take shared access.
  s.methods = {
      fastcall_def("set_engine", &method<V, Access::exclusive, kSetEngine, &set_engine>,
                   "set_engine($self, name, config)\n--\n\nSet engine configuration."),
      fastcall_def("get_engine", &method<V, Access::shared, kGetEngine, &get_engine>,
                   "get_engine($self, name)\n--\n\nGet engine configuration."),
      noargs_def("engine_names", &method_noargs<V, Access::shared, &engine_names>,
                 "engine_names($self)\n--\n\nGet all engine names."),
  };
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &config_repr>)}};
  return s;
}

}  // namespace

ClassCell& SearchHealthValue::py_class() {
  static ClassCell cell(&health_spec);
  return cell;
}
ClassCell& SearchEngineValue::py_class() {
  static ClassCell cell(&engine_spec);
  return cell;
}
ClassCell& SearchConfigValue::py_class() {
  static ClassCell cell(&config_spec);
  return cell;
}

}  // namespace ovrin::py

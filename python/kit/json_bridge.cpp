/*
 * Converts between core JSON values and Python objects. Core values reach Python either as compact
 * text passed to `json.loads`, or by building the objects directly in json_value_as_py. Python
 * values first go through direct_json, which reads exact built-in types without running Python
 * code. Anything it declines falls back to `json.dumps` and the core reader, so the results and
 * errors of that path decide every case the direct path leaves.
 */
#include "python/kit/json_bridge.hpp"

#include <cmath>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "python/kit/args.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/to_py.hpp"

namespace ovrin::py {

Ref import_json() { return Ref::steal(PyImport_ImportModule("json")); }

PyObject* py_json_loads(PyObject* json_module, const std::string& text) {
  Ref loads = Ref::steal(PyObject_GetAttrString(json_module, "loads"));
  if (!loads) return nullptr;
  Ref arg = Ref::steal(to_py(text));
  if (!arg) return nullptr;
  return PyObject_CallOneArg(loads.get(), arg.get());
}

PyObject* json_value_to_py(PyObject* json_module, const json::Value& value) {
  std::string text;
  text.reserve(128);
  text = json::to_string(value);
  return py_json_loads(json_module, text);
}

PyObject* json_value_as_py(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null:
      Py_RETURN_NONE;
    case json::Kind::Bool:
      return to_py(value.as_bool());
    case json::Kind::U64:
      return to_py(value.as_u64());
    case json::Kind::I64:
      return to_py(value.as_i64());
    case json::Kind::F64:
      if (!std::isfinite(value.as_f64())) Py_RETURN_NONE;  // written as null
      return to_py(value.as_f64());
    case json::Kind::String:
      return to_py(value.as_string());
    case json::Kind::Array: {
      const json::Value::Array& items = value.as_array();
      // PyList_SET_ITEM steals each item into an empty slot. If an item fails, Ref releases the
      // list, later slots still null, and the item's error stays set.
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = json_value_as_py(items[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case json::Kind::Object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, member] : value.as_object()) {
        Ref k = Ref::steal(to_py(key));
        Ref v = Ref::steal(json_value_as_py(member));
        // A failed key, value or insert returns null with its error already set; k and v are
        // released either way.
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  // Reached only when kind() returns a value the switch does not name.
  return raise(PyExc_SystemError, "unknown JSON value kind");
}

PyObject* json_values_to_py(const std::vector<json::Value>& values, PyObject* json_module) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = json_value_to_py(json_module, values[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

namespace {

// Deeper values, and cycles, take the text path, where json.dumps reports them.
constexpr int kDirectDepth = 64;

bool utf8_of(PyObject* s, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    PyErr_Clear();  // lone surrogates: json.dumps escapes them
    return false;
  }
  out.assign(p, static_cast<std::size_t>(n));
  return true;
}

// The value json::parse(json.dumps(o)) makes, for the exact built-in types; false for anything
// else (subclasses, non-str keys, NaN, huge integers), which the caller then sends through the
// text path so that errors and conversions stay json.dumps's own. Runs no Python code.
bool direct_json(PyObject* o, int depth, json::Value& out) {
  if (o == Py_None) {
    out = nullptr;
  } else if (o == Py_True || o == Py_False) {
    out = o == Py_True;
  } else if (PyUnicode_CheckExact(o)) {
    std::string s;
    if (!utf8_of(o, s)) return false;
    out = std::move(s);
  } else if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // A negative overflow means the value is below the long long range; it has no core form, so it
    // goes to the text path.
    if (overflow < 0) return false;
    // Above the long long range the value may still fit 64 unsigned bits: 2^63 becomes a U64,
    // while 2^64 raises OverflowError, which is cleared so the value goes to the text path.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      out = static_cast<uint64_t>(u);
    } else {
      out = static_cast<int64_t>(v);
    }
  } else if (PyFloat_CheckExact(o)) {
    const double d = PyFloat_AS_DOUBLE(o);
    // NaN and infinities are declined because `json.dumps` writes them as NaN and Infinity, which
    // the core reader then reports.
    if (!std::isfinite(d)) return false;
    out = d;
  } else if (depth >= kDirectDepth) {
    return false;
  } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // The fast-sequence macros read list and tuple items in place as borrowed pointers.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    json::Value::Array array(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!direct_json(items[i], depth + 1, array[static_cast<std::size_t>(i)])) return false;
    }
    out = std::move(array);
  } else if (PyDict_CheckExact(o)) {
    json::Value::Object object;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    std::string name;
    while (PyDict_Next(o, &pos, &key, &member)) {
      // Non-str keys are declined, so `json.dumps` converts or rejects them by its own rules.
      if (!PyUnicode_CheckExact(key) || !utf8_of(key, name)) return false;
      json::Value v;
      if (!direct_json(member, depth + 1, v)) return false;
      object.insert_or_assign(name, std::move(v));
    }
    out = std::move(object);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<Result<json::Value, json::Error>> py_json_value(PyObject* obj) {
  json::Value direct;
  // On success the `json` module is never imported.
  if (direct_json(obj, 0, direct)) return Result<json::Value, json::Error>(std::move(direct));
  std::optional<std::string> text = py_json_dumps(obj);
  // nullopt means dumps raised and its exception is still set; a text the reader rejects comes
  // back as the reader's error instead.
  if (!text) return std::nullopt;
  return json::parse(*text);
}

std::optional<std::string> py_json_dumps(PyObject* obj) {
  Ref json = import_json();
  if (!json) return std::nullopt;
  Ref dumps = Ref::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return std::nullopt;
  Ref text = Ref::steal(PyObject_CallOneArg(dumps.get(), obj));
  if (!text) return std::nullopt;
  std::string out;
  if (!from_py(text.get(), out)) return std::nullopt;
  return out;
}

}  // namespace ovrin::py

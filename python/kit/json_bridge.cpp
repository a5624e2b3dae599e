#include "python/kit/json_bridge.hpp"

#include <cmath>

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
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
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

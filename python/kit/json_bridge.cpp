#include "python/kit/json_bridge.hpp"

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

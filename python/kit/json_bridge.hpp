// The JSON hand-over between Python values and core JSON values: core values are written as
// compact JSON text and parsed with the standard `json` module's `loads`; Python values go
// through `json.dumps` and the core's JSON reader. Needs the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/json/error.hpp"
#include "platform/json/value.hpp"
#include "python/kit/ref.hpp"

namespace ovrin::py {

// The standard `json` module (a new reference), or null with the import error set.
Ref import_json();

// Calls `json_module.loads(text)`; null with loads' exception set on failure.
PyObject* py_json_loads(PyObject* json_module, const std::string& text);

// A core value as a Python object through its compact JSON text.
PyObject* json_value_to_py(PyObject* json_module, const json::Value& value);

// What `json.loads` makes of the value's compact text, built directly without the text: dicts
// with the object's keys in ascending order, numbers that JSON cannot hold as None.
PyObject* json_value_as_py(const json::Value& value);

// Each value through JSON text and `loads`, in order; a new list.
PyObject* json_values_to_py(const std::vector<json::Value>& values, PyObject* json_module);

// json::parse(json.dumps(obj)), built directly for plain dicts, lists, strings and numbers:
// nothing with dumps' exception set when it fails; the reader's error when the text is not JSON
// (json.dumps writes NaN and Infinity).
std::optional<Result<json::Value, json::Error>> py_json_value(PyObject* obj);

// `json.dumps(obj)` as text; empty with the exception set on failure.
std::optional<std::string> py_json_dumps(PyObject* obj);

}  // namespace ovrin::py

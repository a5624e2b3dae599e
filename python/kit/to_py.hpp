// Conversions of native values to new Python objects: None, bool, int, float, str, optional
// values and lists. Each call builds a new object; only a StaticName's string is kept and
// shared. Needs the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/kit/python.hpp"

namespace ovrin::py {

inline PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
inline PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(int32_t v) { return PyLong_FromLong(v); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
// Text inside the core is valid UTF-8; "replace" keeps a stray byte from failing a getter.
inline PyObject* to_py(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
inline PyObject* to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline PyObject* to_py(const char* s) { return to_py(std::string_view(s)); }

// A name from a fixed set of string literals, such as an event's kind: its Python string is
// made once per literal, interned, and shared by every object that shows it.
struct StaticName {
  constexpr StaticName() = default;
  constexpr StaticName(const char* literal) : text(literal) {}  // NOLINT: a literal is the name
  std::string_view view() const { return text; }
  bool operator==(const StaticName& other) const { return view() == other.view(); }
  bool operator==(const char* other) const { return view() == other; }

  const char* text = "";
};
PyObject* to_py(StaticName name);

template <class T>
PyObject* to_py(const std::vector<T>& items);

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

template <class T>
PyObject* to_py(const std::vector<T>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace ovrin::py

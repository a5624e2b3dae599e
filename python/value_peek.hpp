// Reading the value classes out of Python objects, shared by their definitions.
#pragma once

#include <optional>

#include "python/kit/object.hpp"

namespace ovrin::py {

template <class V>
bool is_instance(PyObject* o) {
  PyTypeObject* t = V::py_class().type();
  if (!t) {
    PyErr_Clear();
    return false;
  }
  return Py_TYPE(o) == t;
}

// A copy of the value of an object known to be of V's class; nothing when it is mutably
// borrowed (the error is dropped: the readers report "not this class" only).
template <class V>
std::optional<V> peek(PyObject* o) {
  if (!is_instance<V>(o)) return std::nullopt;
  V out;
  if (!read_instance(o, out)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

inline const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace ovrin::py

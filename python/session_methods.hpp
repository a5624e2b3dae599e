// The Session members beyond the conversation: direct tool calls, identity and saving, tool
// names and hooks with Python handlers. session.cpp appends them to the class.
#pragma once

#include <string>
#include <vector>

#include "core/records/error.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/python.hpp"

namespace ovrin::py {

// Raises RuntimeError with `prefix` and the text of the failed result's error.
template <class T>
PyObject* raise_core(const char* prefix, const Result<T, code::CodeError>& r) {
  return raise(PyExc_RuntimeError, std::string(prefix) + r.error().to_string());
}

std::vector<PyMethodDef> session_more_methods();
std::vector<PyGetSetDef> session_properties();
// The __repr__ slot.
PyObject* session_repr(PyObject* self);

}  // namespace ovrin::py

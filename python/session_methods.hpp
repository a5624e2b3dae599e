// The Session members beyond the conversation: direct tool calls, identity and saving, tool
// names and hooks with Python handlers. session.cpp appends them to the class.
#pragma once

#include <vector>

#include "python/kit/python.hpp"

namespace ovrin::py {

std::vector<PyMethodDef> session_more_methods();
std::vector<PyGetSetDef> session_properties();
// The __repr__ slot.
PyObject* session_repr(PyObject* self);

}  // namespace ovrin::py

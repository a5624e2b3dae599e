// The module's class table: the 39 classes in registration order, then the function
// builtin_skills(). Needs the interpreter lock.
#pragma once

#include "python/kit/python.hpp"

namespace ovrin::py {

// Adds every class and the function to `module`, with __all__ in the same order. Stops at the
// first failure, with its exception set.
bool register_classes(PyObject* module);

}  // namespace ovrin::py

// The one place that includes the interpreter's C API, so that every file of the module sees it
// with the same settings. No state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

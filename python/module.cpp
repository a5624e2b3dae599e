// Entry point of the ovrin_code extension module: creates the module object once per process,
// bound to the first interpreter that imports it. Runs under the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr const char* kModuleDoc = "OVRIN Code - Native AI coding agent library for Python.";

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "ovrin_code",
    kModuleDoc,
    0,        // no per-module state: all state is process-wide
    nullptr,  // functions are added by the initialiser body
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> g_bound_interpreter{-1};
PyObject* g_module = nullptr;  // set once, never released

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "cannot read the interpreter ID");
    return nullptr;
  }
  int64_t expected = -1;
  if (!g_bound_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "ovrin_code does not support sub-interpreters: it is bound to the first "
                    "interpreter that imported it");
    return nullptr;
  }
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create2(&g_module_def, 1013);
  if (!module) return nullptr;
  g_module = module;
  Py_INCREF(g_module);
  return module;
}

}  // namespace

PyMODINIT_FUNC PyInit_ovrin_code(void) { return init_module(); }

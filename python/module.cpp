// Entry point of the ovrin_code extension module: creates the module object once per process,
// bound to the first interpreter that imports it, and registers the class table in its fixed
// order, and adds the capsule of the C-level interface for other extensions. Import starts
// nothing: no runtime, no threads, no I/O. Runs under the interpreter lock.
#include "python/kit/python.hpp"

#include <atomic>
#include <cstdint>

#include "python/class_table.hpp"
#include "python/kit/entry.hpp"
#include "python/native_api.hpp"

namespace ovrin::py {
namespace {

constexpr const char* kModuleDoc = "OVRIN Code - Native AI coding agent library for Python.";

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "ovrin_code",
    kModuleDoc,
    0,        // no per-module state: all state is process-wide
    nullptr,  // the function is added by the initialiser body
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> g_bound_interpreter{-1};
PyObject* g_module = nullptr;  // set once, never released

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) return ensure_error();
  int64_t expected = -1;
  if (!g_bound_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    return raise(PyExc_ImportError,
                 "ovrin_code does not support sub-interpreters: it is bound to the first "
                 "interpreter that imported it");
  }
  if (g_module) return Py_NewRef(g_module);
  Ref module = Ref::steal(PyModule_Create2(&g_module_def, 1013));
  if (!module) return nullptr;
  if (!register_classes(module.get())) return nullptr;
  if (!add_native_api(module.get())) return nullptr;
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace ovrin::py

PyMODINIT_FUNC PyInit_ovrin_code(void) {
  return ovrin::py::guarded<PyObject*>(nullptr, [] { return ovrin::py::init_module(); });
}

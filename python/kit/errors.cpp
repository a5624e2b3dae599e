/*
 * Turns native failures into Python errors, and pending Python errors back into text. fault_type
 * makes the fault class lazily. set_fault raises that class, and set_error_from_current_exception
 * maps bad_alloc to MemoryError and any other C++ exception to the fault. fetch_error_text takes
 * the pending error out as "Type: message".
 */
#include "python/kit/errors.hpp"

#include <cstring>
#include <new>

#include "python/kit/ref.hpp"

namespace ovrin::py {

PyObject* fault_type() {
  // Never released; if creation fails it stays null, so the next call tries again.
  static PyObject* type = nullptr;  // kept for the process
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "ovrin_code.InternalFault",
        "An internal fault of the native module. Derived from BaseException so that handlers "
        "for Exception do not catch it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_fault(std::string_view message) {
  PyObject* type = fault_type();
  if (!type) return;  // the creation failure is the pending error
  if (message.empty()) message = "internal fault in the native module";
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so the clauses below can sort it, which is why this
    // must run inside a catch block, as guarded does.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_fault(e.what());
  } catch (...) {
    set_fault({});
  }
}

std::nullptr_t raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

std::string fetch_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string out;
  if (t) {
    const char* name = reinterpret_cast<PyTypeObject*>(t.get())->tp_name;
    // Keeps what follows the last dot, so "json.decoder.JSONDecodeError" becomes
    // "JSONDecodeError".
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    out = name;
  }
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    Py_ssize_t n = 0;
    const char* text = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (text && n > 0) {
      out += ": ";
      out.append(text, static_cast<size_t>(n));
    }
    // Clears any error raised by str() or the UTF-8 conversion, so none is left pending for the
    // caller.
    PyErr_Clear();
  }
  return out;
}

std::nullptr_t ensure_error() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "an interpreter call failed without setting an exception");
  }
  return nullptr;
}

}  // namespace ovrin::py

/*
 * Builds heap types from a ClassSpec on first need and supplies the helpers the wrapper templates
 * use. ClassCell::type calls the spec factory once, appends the terminators the interpreter
 * expects, and creates the type. It then sets __doc__ and the class attributes. Any failure is
 * rewrapped by fail_class as a RuntimeError whose cause is the original error. to_py(StaticName)
 * caches interned strings by literal address.
 */
#include "python/kit/object.hpp"

#include <cstring>
#include <utility>
#include <vector>

namespace ovrin::py {
namespace {

const char* short_name(const char* qualified) {
  const char* dot = std::strrchr(qualified, '.');
  return dot ? dot + 1 : qualified;
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Even this refusal runs inside guarded, so the entry is counted and any thrown exception
  // becomes a Python error.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return raise(PyExc_TypeError, std::string("No constructor defined for ") + short_name(type->tp_name));
  });
}

// Raises RuntimeError naming the class (and attribute) with the pending error as its cause.
void fail_class(const char* cls, const char* attr) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Attaches the traceback to the exception object, so the cause keeps it after tb is dropped
  // below.
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string msg = attr ? std::string("failed to compute class attribute '") + attr + "' of " + cls
                         : std::string("failed to create the class ") + cls;
  PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str());
  // If the RuntimeError itself cannot be built, its own error stays pending and the original value
  // is dropped.
  if (!err) {
    Py_XDECREF(value);
    return;
  }
  if (value) PyException_SetCause(err, value);  // steals value
  PyErr_SetObject(PyExc_RuntimeError, err);
  Py_DECREF(err);
}

}  // namespace

const char* ClassCell::name() const {
  return spec_ ? short_name(spec_->qualified_name) : "?";
}

PyTypeObject* ClassCell::type() {
  // Once type_ is set, later calls return it without touching the spec.
  if (type_) return type_;
  // spec_ outlives a failed creation, so a retry rebuilds the type from the same spec and doc
  // without calling make_ again.
  if (!spec_) {
    spec_ = new ClassSpec(make_());
    spec_->methods.push_back({nullptr, nullptr, 0, nullptr});
    spec_->properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    const char* nm = short_name(spec_->qualified_name);
    // With a signature the doc takes the form from which the interpreter reads __text_signature__:
    // "Agent" with "(dir)" gives "Agent(dir)\n--\n\n" followed by the doc.
    doc_ = spec_->signature ? std::string(nm) + spec_->signature + "\n--\n\n" + spec_->doc
                            : std::string(spec_->doc);
  }
  ClassSpec& s = *spec_;
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(doc_.c_str())});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(s.new_fn ? s.new_fn : &refuse_new)});
  if (s.dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(s.dealloc)});
  if (s.traverse) slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(s.traverse)});
  if (s.clear) slots.push_back({Py_tp_clear, reinterpret_cast<void*>(s.clear)});
  // The threshold is 1 because each vector now ends in its terminator; a class with no methods
  // gets no methods slot.
  if (s.methods.size() > 1) slots.push_back({Py_tp_methods, s.methods.data()});
  if (s.properties.size() > 1) slots.push_back({Py_tp_getset, s.properties.data()});
  for (const PyType_Slot& extra : s.slots) slots.push_back(extra);
  slots.push_back({0, nullptr});
  PyType_Spec spec{s.qualified_name, static_cast<int>(s.basicsize), 0,
                   static_cast<unsigned int>(s.flags), slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) {
    fail_class(short_name(s.qualified_name), nullptr);
    return nullptr;
  }
  // A class without a docstring reads __doc__ as None, as a built-in class does; the interpreter
  // stores '' for a heap type's empty one.
  if (*s.doc == '\0') {
    auto* type = reinterpret_cast<PyTypeObject*>(t);
    if (PyDict_SetItemString(type->tp_dict, "__doc__", Py_None) < 0) {
      Py_DECREF(t);
      fail_class(short_name(s.qualified_name), "__doc__");
      return nullptr;
    }
    PyType_Modified(type);
  }
  // Published before the class attributes are filled, so that computing one may use the type.
  type_ = reinterpret_cast<PyTypeObject*>(t);
  for (const ClassSpec::ClassAttr& attr : s.class_attrs) {
    PyObject* v = attr.make();
    if (!v || PyObject_SetAttrString(t, attr.name, v) < 0) {
      Py_XDECREF(v);
      // type_ is reset so a later call builds the type afresh rather than return one with missing
      // attributes.
      type_ = nullptr;
      Py_DECREF(t);
      fail_class(short_name(s.qualified_name), attr.name);
      return nullptr;
    }
    Py_DECREF(v);
  }
  return type_;
}

bool refuse_call_arguments(PyObject* self, PyObject* args, PyObject* kwargs) {
  Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
  std::string fn = std::string(short_name(Py_TYPE(self)->tp_name)) + ".__call__()";
  if (n > 0) {
    raise(PyExc_TypeError, fn + " takes 0 positional arguments but " + std::to_string(n) +
                               (n == 1 ? " was given" : " were given"));
    return false;
  }
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    PyDict_Next(kwargs, &pos, &k, &v);
    // Only the first keyword in dict order is named; a non-str key, or one whose conversion fails,
    // shows as "?".
    const char* key = PyUnicode_Check(k) ? PyUnicode_AsUTF8(k) : "?";
    raise(PyExc_TypeError, fn + " got an unexpected keyword argument '" + (key ? key : "?") + "'");
    return false;
  }
  return true;
}

bool length_fits(uint64_t n) {
  // Where Py_ssize_t is 64 bits, 2^63 - 1 passes and 2^63 raises OverflowError.
  if (n <= static_cast<uint64_t>(PY_SSIZE_T_MAX)) return true;
  PyErr_SetString(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
  return false;
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

PyMethodDef fastcall_def(const char* name, _PyCFunctionFastWithKeywords fn, const char* doc) {
  // The cast goes through the generic function pointer type, and the flags tell the interpreter
  // the function's real signature.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
PyMethodDef noargs_def(const char* name, PyCFunction fn, const char* doc) {
  return {name, fn, METH_NOARGS, doc};
}
PyMethodDef static_def(const char* name, _PyCFunctionFastWithKeywords fn, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_STATIC | METH_FASTCALL | METH_KEYWORDS, doc};
}

PyObject* to_py(StaticName name) {
  // Keyed by the literal's address; the few literals there are make a linear search the fastest.
  static std::vector<std::pair<const char*, PyObject*>> made;  // under the interpreter lock
  for (const auto& [literal, str] : made) {
    if (literal == name.text) return Py_NewRef(str);
  }
  PyObject* str = PyUnicode_InternFromString(name.text);
  if (!str) return nullptr;
  made.emplace_back(name.text, str);  // kept for the process
  return Py_NewRef(str);
}

}  // namespace ovrin::py

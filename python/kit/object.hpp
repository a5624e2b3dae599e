// Python classes over native values: the object layout (header, borrow flag, value), the class
// cell that creates a type from its type spec on first need, instance creation, and the
// wrappers that turn C++ bodies into the interpreter's method, slot and property entry points
// (entry guard, self check, borrow, fault catching). A value that owns Python references
// (HoldsPython) makes its class one the cyclic collector sees. Needs the interpreter lock; type
// cells are filled once and then shared by every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "python/kit/args.hpp"
#include "python/kit/borrow.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/gc.hpp"
#include "python/kit/to_py.hpp"

namespace ovrin::py {

template <class V>
struct Instance {
  PyObject_HEAD
  BorrowFlag borrow;
  V value;
};

// The collector's entry points for a HoldsPython value. A heap type's instances also visit
// their type.
template <class V>
int traverse_value(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(o));
  return reinterpret_cast<Instance<V>*>(o)->value.traverse(visit, arg);
}

template <class V>
int clear_value(PyObject* o) {
  reinterpret_cast<Instance<V>*>(o)->value.clear();
  return 0;
}

// What a class is made of. Kept for the process: the interpreter points into its arrays.
struct ClassSpec {
  const char* qualified_name;          // "builtins.Agent"
  const char* signature = nullptr;     // constructor text signature, e.g. "(dir)"
  const char* doc = "";
  Py_ssize_t basicsize = sizeof(PyObject);
  unsigned long flags = Py_TPFLAGS_DEFAULT;
  destructor dealloc = nullptr;
  traverseproc traverse = nullptr;     // with clear, for classes of the cyclic collector
  inquiry clear = nullptr;
  newfunc new_fn = nullptr;            // nullptr: calling the class raises TypeError
  std::vector<PyMethodDef> methods;    // without the terminator
  std::vector<PyGetSetDef> properties; // without the terminator
  std::vector<PyType_Slot> slots;      // further slots (repr, iter, ...)
  struct ClassAttr {
    const char* name;
    std::function<PyObject*()> make;  // a new reference, or nullptr with an error set
  };
  std::vector<ClassAttr> class_attrs;
};

// One class's type object, created from its spec on first need.
class ClassCell {
 public:
  using Make = ClassSpec (*)();
  explicit ClassCell(Make make) : make_(make) {}
  // The type (borrowed), or nullptr with RuntimeError naming the class.
  PyTypeObject* type();
  const char* name() const;

 private:
  Make make_;
  ClassSpec* spec_ = nullptr;  // leaked with the type
  PyTypeObject* type_ = nullptr;
  std::string doc_;
};

// Each value type V names its class: `static ClassCell& py_class();`.
template <class V>
Instance<V>* instance_of(PyObject* o) {
  PyTypeObject* t = V::py_class().type();
  if (!t) return nullptr;
  if (Py_TYPE(o) != t) {
    raise(PyExc_TypeError, type_name_of(o) + " object cannot be converted to '" +
                               std::string(V::py_class().name()) + "'");
    return nullptr;
  }
  return reinterpret_cast<Instance<V>*>(o);
}

// A new object of V's class owning `value`.
template <class V>
PyObject* make_instance(V value) {
  PyTypeObject* t = V::py_class().type();
  if (!t) return nullptr;
  PyObject* o = t->tp_alloc(t, 0);
  if (!o) return nullptr;
  // The allocation tracks a collected object at once; the collector must not see it before
  // its value exists.
  if constexpr (HoldsPython<V>) PyObject_GC_UnTrack(o);
  auto* inst = reinterpret_cast<Instance<V>*>(o);
  new (&inst->borrow) BorrowFlag();
  new (&inst->value) V(std::move(value));
  if constexpr (HoldsPython<V>) PyObject_GC_Track(o);
  return o;
}

template <class V>
void dealloc(PyObject* o) {
  if constexpr (HoldsPython<V>) PyObject_GC_UnTrack(o);
  auto* inst = reinterpret_cast<Instance<V>*>(o);
  inst->value.~V();
  inst->borrow.~BorrowFlag();
  PyTypeObject* t = Py_TYPE(o);
  t->tp_free(o);
  Py_DECREF(t);
}

// The spec skeleton of V's class.
template <class V>
ClassSpec value_class(const char* qualified_name, const char* doc) {
  ClassSpec s;
  s.qualified_name = qualified_name;
  s.doc = doc;
  s.basicsize = sizeof(Instance<V>);
  s.dealloc = &dealloc<V>;
  if constexpr (HoldsPython<V>) {
    s.flags |= Py_TPFLAGS_HAVE_GC;
    s.traverse = &traverse_value<V>;
    s.clear = &clear_value<V>;
  }
  return s;
}

// A value of one of the module's classes as a parameter (copied out of the object).
template <class V>
bool read_instance(PyObject* o, V& out) {
  Instance<V>* inst = instance_of<V>(o);
  if (!inst) return false;
  Borrow b = Borrow::take(inst->borrow, Access::shared);
  if (!b) return false;
  out = inst->value;
  return true;
}

namespace detail {

template <class V, Access A, class F>
PyObject* with_self(PyObject* self, F&& f) {
  Instance<V>* inst = instance_of<V>(self);
  if (!inst) return nullptr;
  Borrow b = Borrow::take(inst->borrow, A);
  if (!b) return nullptr;
  return f(*inst);
}

}  // namespace detail

template <class V>
using SelfBody = PyObject* (*)(Instance<V>&);
template <class V>
using ArgsBody = PyObject* (*)(Instance<V>&, const Args&);
using StaticBody = PyObject* (*)(const Args&);

// METH_FASTCALL | METH_KEYWORDS instance method.
template <class V, Access A, const ParamSpec& Spec, ArgsBody<V> Body>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a(Spec);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    return detail::with_self<V, A>(self, [&](Instance<V>& inst) { return Body(inst, a); });
  });
}

// METH_NOARGS instance method.
template <class V, Access A, SelfBody<V> Body>
PyObject* method_noargs(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return detail::with_self<V, A>(self, [&](Instance<V>& inst) { return Body(inst); });
  });
}

// METH_STATIC | METH_FASTCALL | METH_KEYWORDS.
template <const ParamSpec& Spec, StaticBody Body>
PyObject* static_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a(Spec);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    return Body(a);
  });
}

// Unary slots: __repr__, __str__, __iter__, __next__, __aiter__, __anext__.
template <class V, Access A, SelfBody<V> Body>
PyObject* unary(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return detail::with_self<V, A>(self, [&](Instance<V>& inst) { return Body(inst); });
  });
}

// __call__ taking no arguments.
bool refuse_call_arguments(PyObject* self, PyObject* args, PyObject* kwargs);
template <class V, Access A, SelfBody<V> Body>
PyObject* call_noargs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!refuse_call_arguments(self, args, kwargs)) return nullptr;
    return detail::with_self<V, A>(self, [&](Instance<V>& inst) { return Body(inst); });
  });
}

// __new__: matches the arguments, builds the value with Body (false: error set) and wraps it.
template <class V>
using NewBody = bool (*)(const Args&, V&);
template <class V, const ParamSpec& Spec, NewBody<V> Body>
PyObject* constructor(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a(Spec);
    if (!a.match(args, kwargs)) return nullptr;
    V value{};
    if (!Body(a, value)) return nullptr;
    return make_instance<V>(std::move(value));
  });
}

// Generated field properties: a getter building a new object from a copy of the field and a
// setter converting first, then replacing the field under exclusive access.
template <class V, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return detail::with_self<V, Access::shared>(self,
                                                [](Instance<V>& inst) { return to_py(inst.value.*Member); });
  });
}

int refuse_delete();
template <class V, auto Member>
int set_field(PyObject* self, PyObject* value, void* closure) {
  return guarded<int>(-1, [&]() -> int {
    if (!value) return refuse_delete();
    std::remove_reference_t<decltype(std::declval<V&>().*Member)> v{};
    if (!from_py(value, v)) {
      name_type_error(static_cast<const char*>(closure));
      return -1;
    }
    Instance<V>* inst = instance_of<V>(self);
    if (!inst) return -1;
    Borrow b = Borrow::take(inst->borrow, Access::exclusive);
    if (!b) return -1;
    inst->value.*Member = std::move(v);
    return 0;
  });
}

template <class V, auto Member>
PyGetSetDef field(const char* name, const char* doc = nullptr) {
  return {name, &get_field<V, Member>, nullptr, doc, nullptr};
}
template <class V, auto Member>
PyGetSetDef settable_field(const char* name, const char* doc = nullptr) {
  return {name, &get_field<V, Member>, &set_field<V, Member>, doc, const_cast<char*>(name)};
}

// Properties with written accessors. The getter runs under shared access; the setter converts
// the value first (a TypeError names "value"), then runs under exclusive access. Deleting
// raises AttributeError.
template <class V>
using GetBody = PyObject* (*)(Instance<V>&);
template <class V, class T>
using SetBody = bool (*)(Instance<V>&, T);

template <class V, GetBody<V> Get>
PyObject* get_computed(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return detail::with_self<V, Access::shared>(self, [](Instance<V>& inst) { return Get(inst); });
  });
}

template <class V, class T, SetBody<V, T> Set>
int set_computed(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&]() -> int {
    if (!value) return refuse_delete();
    T v{};
    if (!from_py(value, v)) {
      name_type_error("value");
      return -1;
    }
    Instance<V>* inst = instance_of<V>(self);
    if (!inst) return -1;
    Borrow b = Borrow::take(inst->borrow, Access::exclusive);
    if (!b) return -1;
    return Set(*inst, std::move(v)) ? 0 : -1;
  });
}

template <class V, GetBody<V> Get>
PyGetSetDef computed(const char* name, const char* doc = nullptr) {
  return {name, &get_computed<V, Get>, nullptr, doc, nullptr};
}
template <class V, class T, GetBody<V> Get, SetBody<V, T> Set>
PyGetSetDef settable_computed(const char* name, const char* doc = nullptr) {
  return {name, &get_computed<V, Get>, &set_computed<V, T, Set>, doc, nullptr};
}

// __len__ (the sequence length slot, which marks the class neither as a sequence nor as a
// mapping): the body's count, or nothing with an error set. A count beyond the signed size
// range raises OverflowError.
template <class V>
using LenBody = std::optional<uint64_t> (*)(Instance<V>&);
bool length_fits(uint64_t n);
template <class V, LenBody<V> Body>
Py_ssize_t length(PyObject* self) {
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    Instance<V>* inst = instance_of<V>(self);
    if (!inst) return -1;
    Borrow b = Borrow::take(inst->borrow, Access::shared);
    if (!b) return -1;
    std::optional<uint64_t> n = Body(*inst);
    if (!n || !length_fits(*n)) return -1;
    return static_cast<Py_ssize_t>(*n);
  });
}

// Method table entries with their doc texts ("name(sig)\n--\n\ndoc").
PyMethodDef fastcall_def(const char* name, _PyCFunctionFastWithKeywords fn, const char* doc);
PyMethodDef noargs_def(const char* name, PyCFunction fn, const char* doc);
PyMethodDef static_def(const char* name, _PyCFunctionFastWithKeywords fn, const char* doc);

}  // namespace ovrin::py

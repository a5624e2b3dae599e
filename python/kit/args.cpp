/*
 * Matches the arguments of one call to parameter slots and converts slot objects to native values.
 * Args::match fills slots from positionals first, then places each keyword by name, then
 * check_missing reports every required slot still empty; each refusal raises TypeError worded as
 * the interpreter words it for Python functions. The from_py overloads each convert one object,
 * returning false with an exception set, and leave `out` untouched on failure where they build
 * into a local first. Args::read then hands the parameter name to name_type_error, which rewraps
 * the TypeError as "argument '<name>': …", keeping its cause.
 */
#include "python/kit/args.hpp"

#include <cstring>
#include <limits>
#include <string_view>

#include "python/kit/errors.hpp"

namespace ovrin::py {
namespace {

// Keeps only what follows the last dot of tp_name, so "numpy.bool_" gives "bool_" while a builtin
// such as "int" stays whole.
std::string short_type_name(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  return name;
}

// Sets TypeError and returns false, so a converter can refuse with a single `return
// type_error(...)`.
bool type_error(std::string message) {
  raise(PyExc_TypeError, message);
  return false;
}

bool overflow(const char* message) {
  PyErr_SetString(PyExc_OverflowError, message);
  return false;
}

// An int from an int, a bool or an object with __index__.
Ref as_index(PyObject* o) {
  // A PyLong, bool included, is borrowed as is; anything else goes through __index__.
  if (PyLong_Check(o)) return Ref::borrow(o);
  return Ref::steal(PyNumber_Index(o));  // its TypeError is the interpreter's wording
}

// When the str cannot be encoded, that error is cleared and "?" stands in, so building a message
// never leaves an encoding error in place of the one being raised.
std::string_view utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    PyErr_Clear();
    return "?";
  }
  return {p, static_cast<size_t>(n)};
}

// plural(1, "argument") gives "1 argument"; 0 and 2 both take the "s".
std::string plural(std::size_t n, const char* word) {
  std::string s = std::to_string(n) + " " + word;
  if (n != 1) s += 's';
  return s;
}

}  // namespace

std::string type_name_of(PyObject* o) { return "'" + short_type_name(o) + "'"; }

// A str subclass passes the check; a string that cannot be encoded as UTF-8 returns false with the
// interpreter's own error set.
bool from_py(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return type_error("expected str, got " + short_type_name(o));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) return false;
  out.assign(p, static_cast<size_t>(n));
  return true;
}

bool from_py(PyObject* o, uint64_t& out) {
  Ref i = as_index(o);
  if (!i) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // The all-ones value is also a valid result (2**64-1), so only a set error marks a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// A 32-bit parameter refuses every value above its range with one text, however large; a
// negative value keeps the interpreter's own message.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

bool from_py(PyObject* o, uint32_t& out) {
  Ref i = as_index(o);
  if (!i) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // _PyLong_Sign separates the two OverflowError cases: a negative value keeps its error, while
    // a positive one too large for 64 bits, such as 2**70, has it cleared and replaced by
    // kOutOfRange.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError) || _PyLong_Sign(i.get()) < 0) return false;
    PyErr_Clear();
    return overflow(kOutOfRange);
  }
  // A value that fits 64 bits but not 32, such as 2**32, gets the same kOutOfRange text as 2**70
  // does.
  if (v > std::numeric_limits<uint32_t>::max()) return overflow(kOutOfRange);
  out = static_cast<uint32_t>(v);
  return true;
}

bool from_py(PyObject* o, int64_t& out) {
  Ref i = as_index(o);
  if (!i) return false;
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Read as int64 first, so a value beyond 64 bits keeps the interpreter's OverflowError; within 64
// bits, 2**31 is refused with kOutOfRange while -2**31 is accepted.
bool from_py(PyObject* o, int32_t& out) {
  int64_t v = 0;
  if (!from_py(o, v)) return false;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
    return overflow(kOutOfRange);
  }
  out = static_cast<int32_t>(v);
  return true;
}

bool from_py(PyObject* o, double& out) {
  // An exact float is read directly, with no method call.
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  double v = PyFloat_AsDouble(o);  // __float__, then __index__; its TypeError is the wording
  // -1.0 is a valid value, so only a set error marks a failure.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Goes through the double conversion, so exactly the same objects are accepted; the result is then
// narrowed to float.
bool from_py(PyObject* o, float& out) {
  double v = 0;
  if (!from_py(o, v)) return false;
  out = static_cast<float>(v);
  return true;
}

// Only True, False and NumPy boolean scalars pass; the ints 0 and 1 are refused.
bool from_py(PyObject* o, bool& out) {
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  // NumPy's boolean scalars count as booleans; its integers do not.
  std::string_view name = Py_TYPE(o)->tp_name;
  if (name == "numpy.bool_" || name == "numpy.bool") {
    // PyObject_IsTrue returns -1 on error, else 0 or 1.
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t == 1;
    return true;
  }
  return type_error("expected bool, got " + short_type_name(o));
}

namespace {

// The str items of a sequence, in order; `strict` words refusals as the orchestration classes do.
bool str_items(PyObject* o, std::vector<std::string>& out, bool strict) {
  // A str is itself a sequence of str, so it is refused before the sequence check could accept it
  // one character at a time.
  if (PyUnicode_Check(o)) {
    return type_error(strict ? "Can't extract `str` to `Vec`" : "expected a sequence of str, got a single str");
  }
  if (!PySequence_Check(o)) {
    return strict ? refuse_class(o, "Sequence") : type_error("expected a sequence of str, got " + short_type_name(o));
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  // Built locally and moved into `out` only at the end, so a refusal part way leaves `out` as it
  // was.
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref item = Ref::steal(PySequence_GetItem(o, k));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      if (strict) return refuse_class(item.get(), "PyString");
      // Example: ["a", 3] gives "sequence item 1: expected str, got int".
      return type_error("sequence item " + std::to_string(k) + ": expected str, got " +
                        short_type_name(item.get()));
    }
    std::string s;
    if (!from_py(item.get(), s)) return false;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return true;
}

}  // namespace

bool from_py(PyObject* o, std::vector<std::string>& out) { return str_items(o, out, false); }

bool refuse_class(PyObject* o, const char* class_name) {
  return type_error(type_name_of(o) + " object cannot be converted to '" + class_name + "'");
}

bool from_py(PyObject* o, TextList& out) { return str_items(o, out.items, true); }

// Unlike the plain bool overload, NumPy boolean scalars are refused here.
bool from_py(PyObject* o, StrictBool& out) {
  if (o != Py_True && o != Py_False) return refuse_class(o, "PyBool");
  out.value = o == Py_True;
  return true;
}

bool from_py(PyObject* o, StrictText& out) {
  if (!PyUnicode_Check(o)) return refuse_class(o, "PyString");
  return from_py(o, out.text);
}

// Both key and value are checked to be str before either is converted; the map is built locally
// and assigned only once every pair has passed.
bool from_py(PyObject* o, std::map<std::string, std::string>& out) {
  if (!PyDict_Check(o)) return type_error("expected dict, got " + short_type_name(o));
  std::map<std::string, std::string> m;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &k, &v)) {
    std::string ks, vs;
    if (!PyUnicode_Check(k)) return type_error("dict key: expected str, got " + short_type_name(k));
    if (!PyUnicode_Check(v)) return type_error("dict value: expected str, got " + short_type_name(v));
    if (!from_py(k, ks) || !from_py(v, vs)) return false;
    m[std::move(ks)] = std::move(vs);
  }
  out = std::move(m);
  return true;
}

// The fetched exception is normalised so `v` is an instance, and a fresh TypeError is built from
// its text. Example: name "text" with "expected str, got int" gives "argument 'text': expected
// str, got int".
void name_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // The Refs own the fetched references, so they are released on every return; if building the new
  // exception fails, that failure's own error is left set.
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string message = std::string("argument '") + name + "': ";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    // If str() of the old exception fails, its error is cleared and the message keeps only the
    // "argument '…': " prefix.
    if (s) message += utf8_of(s.get());
    else PyErr_Clear();
  }
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return;
  Ref renamed = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  if (!renamed) return;
  if (v) {
    if (PyObject* cause = PyException_GetCause(v.get())) PyException_SetCause(renamed.get(), cause);
  }
  PyErr_SetObject(PyExc_TypeError, renamed.get());
}

// Examples: positional 2, required 2, given 3 gives "f() takes 2 positional arguments but 3 were
// given"; positional 3, required 1 gives "takes from 1 to 3 positional arguments".
bool Args::too_many(Py_ssize_t given) const {
  const ParamSpec& s = *spec_;
  std::string msg = std::string(s.function) + " takes ";
  if (s.required == s.positional) {
    msg += plural(s.positional, "positional argument");
  } else {
    msg += "from " + std::to_string(s.required) + " to " + std::to_string(s.positional) +
           " positional arguments";
  }
  msg += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  return type_error(msg);
}

// Keyword-only names are searched before positional ones; kMaxParams marks "not found". A name
// that is not a str is looked up as "?".
bool Args::place_keyword(PyObject* name, PyObject* value) {
  const ParamSpec& s = *spec_;
  std::string_view key = PyUnicode_Check(name) ? utf8_of(name) : std::string_view("?");
  auto find = [&](std::size_t from, std::size_t to) -> std::size_t {
    for (std::size_t i = from; i < to; ++i)
      if (key == s.names[i]) return i;
    return kMaxParams;
  };
  std::size_t i = find(s.positional, s.count());
  if (i == kMaxParams) i = find(0, s.positional);
  if (i == kMaxParams) {
    return type_error(std::string(s.function) + " got an unexpected keyword argument '" +
                      std::string(key) + "'");
  }
  // A slot already filled, by a positional or by an earlier keyword, raises "got multiple values".
  if (slots_[i]) {
    return type_error(std::string(s.function) + " got multiple values for argument '" +
                      std::string(key) + "'");
  }
  slots_[i] = value;
  return true;
}

// Only the first `required` slots are checked. Names join as "'a'", then "'a' and 'b'", then "'a',
// 'b', and 'c'".
bool Args::check_missing() const {
  const ParamSpec& s = *spec_;
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < s.required; ++i)
    if (!slots_[i]) missing.push_back(s.names[i]);
  if (missing.empty()) return true;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) names += " and ";
      else if (i + 1 == missing.size()) names += ", and ";
      else names += ", ";
    }
    names += std::string("'") + missing[i] + "'";
  }
  return type_error(std::string(s.function) + " missing " +
                    plural(missing.size(), "required positional argument") + ": " + names);
}

// In the fast-call layout, the keyword values follow the nargs positionals in `args`, named in the
// same order by `kwnames`. Too many positionals are refused before any slot is filled.
bool Args::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const ParamSpec& s = *spec_;
  if (static_cast<std::size_t>(nargs) > s.positional) return too_many(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<size_t>(i)] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k)
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
  }
  return check_missing();
}

// A null `args` counts as no positionals. Keywords are placed in the dict's order, so the first
// bad one is the one reported.
bool Args::match(PyObject* args, PyObject* kwargs) {
  const ParamSpec& s = *spec_;
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<std::size_t>(nargs) > s.positional) return too_many(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v))
      if (!place_keyword(k, v)) return false;
  }
  return check_missing();
}

}  // namespace ovrin::py

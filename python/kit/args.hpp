// Argument matching and conversion for methods and constructors: a static parameter table per
// method, matching of the fast-call vector (or a tuple and dict) to slots with the interpreter's
// own wording for functions written in Python, and conversions of slot objects to native values
// whose TypeError names the parameter. Needs the interpreter lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "python/kit/ref.hpp"

namespace ovrin::py {

// One method's parameters: `names` holds the positional-or-keyword names, then the keyword-only
// ones. The first `required` positional parameters have no default.
struct ParamSpec {
  const char* function;  // as errors name it: "Session.send()"
  const char* const* names;
  std::size_t positional;
  std::size_t required;
  std::size_t keyword_only = 0;

  std::size_t count() const { return positional + keyword_only; }
};

inline constexpr std::size_t kMaxParams = 16;

// Conversions of one object to a native value; false with an exception set on failure.
bool from_py(PyObject* o, std::string& out);
bool from_py(PyObject* o, uint64_t& out);
bool from_py(PyObject* o, uint32_t& out);
bool from_py(PyObject* o, int64_t& out);
bool from_py(PyObject* o, int32_t& out);
bool from_py(PyObject* o, double& out);
bool from_py(PyObject* o, float& out);
bool from_py(PyObject* o, bool& out);
bool from_py(PyObject* o, std::vector<std::string>& out);
bool from_py(PyObject* o, std::map<std::string, std::string>& out);
// Parameters converted in the stricter wording of the orchestration classes: a sequence of str
// that refuses a single str ("Can't extract `str` to `Vec`"), a Python bool only, and a str only,
// each refusing another class with "'{type}' object cannot be converted to '{class}'".
struct TextList {
  std::vector<std::string> items;
};
struct StrictBool {
  bool value = false;
};
struct StrictText {
  std::string text;
};
bool from_py(PyObject* o, TextList& out);
bool from_py(PyObject* o, StrictBool& out);
bool from_py(PyObject* o, StrictText& out);
// Sets TypeError "'{type of o}' object cannot be converted to '{class_name}'"; returns false.
bool refuse_class(PyObject* o, const char* class_name);
inline bool from_py(PyObject* o, Ref& out) {
  out = Ref::borrow(o);
  return true;
}
// None means absent.
template <class T>
bool from_py(PyObject* o, std::optional<T>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!from_py(o, v)) return false;
  out = std::move(v);
  return true;
}

// When the pending exception is a TypeError, replaces it by "argument '<name>': <message>",
// keeping its cause. Other exceptions pass unchanged.
void name_type_error(const char* name);

// The slots of one call, matched against a ParamSpec.
class Args {
 public:
  explicit Args(const ParamSpec& spec) : spec_(&spec) {}

  // Matches a fast-call vector; false with TypeError set.
  bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Matches an argument tuple and keyword dict (may be null).
  bool match(PyObject* args, PyObject* kwargs);

  // The object passed for slot `i`, or nullptr when omitted.
  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  // Converts slot `i` into `out`; an omitted slot leaves `out` (its default) unchanged. A
  // TypeError names the parameter.
  template <class T>
  bool read(std::size_t i, T& out) const {
    PyObject* o = slots_[i];
    if (!o) return true;
    if (from_py(o, out)) return true;
    name_type_error(spec_->names[i]);
    return false;
  }

 private:
  bool place_keyword(PyObject* name, PyObject* value);
  bool check_missing() const;
  bool too_many(Py_ssize_t given) const;

  const ParamSpec* spec_;
  std::array<PyObject*, kMaxParams> slots_{};
};

// "'int'" style: the type name of `o` in single quotes, for messages.
std::string type_name_of(PyObject* o);

}  // namespace ovrin::py

// Raising Python exceptions from module code: the fault exception (derived from BaseException,
// so `except Exception` does not swallow an internal fault), the C++ exception that a body
// throws for a fault, and small helpers that set an error and return the failure value.
// Needs the interpreter lock, except for constructing a Fault.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "python/kit/python.hpp"

namespace ovrin::py {

// Thrown by module code for a violated invariant; the wrappers turn it into the fault
// exception.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The fault exception class, created on first use and kept for the process.
PyObject* fault_type();

// Sets the fault exception with `message` (a generic text when empty).
void set_fault(std::string_view message);
// Turns the exception being handled (inside a catch block) into a Python error.
void set_error_from_current_exception() noexcept;

// Sets `type` with `message`; returns nullptr so that bodies can `return raise(...)`.
std::nullptr_t raise(PyObject* type, std::string_view message);

// The text of the pending exception: "TypeName: message" (just the type name when the message is
// empty). Clears it.
std::string fetch_error_text();

// Sets SystemError unless an exception is already set; for interpreter calls that failed.
std::nullptr_t ensure_error();

}  // namespace ovrin::py

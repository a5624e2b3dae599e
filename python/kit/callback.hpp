// Calling a Python callable from the core: on a blocking-pool thread, takes the interpreter lock
// (refusing when the interpreter is finalising), calls the callable with no arguments and
// brings its result into the core through `json.dumps` and the core's JSON reader. Never raises
// into the core: every failure is a message. Safe from any blocking-pool thread.
#pragma once

#include <string>

#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "python/kit/ref.hpp"

namespace ovrin::py {

// The callable is held as a strong reference; the caller's Ref is released (queued when this
// thread no longer holds the lock) after the call.
Result<json::Value, std::string> call_python_callable(const Ref& callable);

}  // namespace ovrin::py

/*
 * Runs a Python callable for the core and hands back its result as a core JSON value or a failure
 * message. The callback lock is taken first and every later step depends on it. Each interpreter
 * failure is read out with fetch_error_text, which clears it, so no Python error stays pending
 * when this returns.
 */
#include "python/kit/callback.hpp"

#include "platform/json/reader.hpp"
#include "python/kit/args.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"

namespace ovrin::py {

Result<json::Value, std::string> call_python_callable(const Ref& callable) {
  std::string why_not;
  std::optional<CallbackLock> lock = CallbackLock::acquire(why_not);
  if (!lock) return unexpected("Python callable failed: " + why_not);
  Ref result = Ref::steal(PyObject_CallNoArgs(callable.get()));
  if (!result) return unexpected("Python callable failed: " + fetch_error_text());
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return unexpected("Failed to import json: " + fetch_error_text());
  Ref dumps = Ref::steal(PyObject_GetAttrString(json.get(), "dumps"));
  // If `dumps` cannot be fetched, the empty Ref falls through to the serialisation message, whose
  // text is then the pending attribute error.
  Ref text = dumps ? Ref::steal(PyObject_CallOneArg(dumps.get(), result.get())) : Ref();
  if (!text) return unexpected("Failed to serialize result: " + fetch_error_text());
  std::string s;
  if (!from_py(text.get(), s)) return unexpected("Failed to extract json string: " + fetch_error_text());
  auto parsed = json::parse(s);
  if (!parsed) return unexpected("Failed to parse json: " + parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace ovrin::py

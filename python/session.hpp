// Session: the Python handle of one live core session. It holds one shared handle and nothing
// else; every method takes shared access, so one thread may cancel while another is blocked in
// send. Needs the interpreter lock.
#pragma once

#include "core/session/session.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

struct SessionValue {
  code::SessionHandle session;
  static ClassCell& py_class();
};

// A new Session object owning `session`.
PyObject* make_session(code::SessionHandle session);

}  // namespace ovrin::py

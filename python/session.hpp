// Session: the Python handle of one live core session. It holds the shared handle and the
// Python hook handlers registered through it; every method takes shared access, so one thread
// may cancel while another is blocked in send. Needs the interpreter lock.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/session/session.hpp"
#include "python/kit/object.hpp"

namespace ovrin::py {

struct SessionValue {
  code::SessionHandle session;
  // The handlers registered through this object, by hook id. The core calls them through the
  // same shared references, so a handler that refers back to this object makes a cycle the
  // collector can break. Changed with the interpreter lock held only.
  std::map<std::string, SharedRef, std::less<>> hook_handlers;
  // The same for slash-command handlers, by command name.
  std::map<std::string, SharedRef, std::less<>> command_handlers;

  int traverse(visitproc visit, void* arg) const;
  void clear();
  static ClassCell& py_class();
};

// A new Session object owning `session`.
PyObject* make_session(code::SessionHandle session);

}  // namespace ovrin::py

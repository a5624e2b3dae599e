/*
 * Takes and releases borrows on a BorrowFlag. take tries the access asked for and, when refused,
 * sets RuntimeError and returns an empty Borrow; the destructor releases the same kind of access
 * that was taken, and an empty or moved-from Borrow releases nothing.
 */
#include "python/kit/borrow.hpp"

namespace ovrin::py {

Borrow Borrow::take(BorrowFlag& flag, Access access) noexcept {
  switch (access) {
    case Access::shared:
      if (flag.try_shared()) return Borrow(&flag, access);
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return Borrow(nullptr, access);
    case Access::exclusive:
      if (flag.try_exclusive()) return Borrow(&flag, access);
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return Borrow(nullptr, access);
  }
  return Borrow(nullptr, access);
}

Borrow::~Borrow() {
  if (!flag_) return;
  switch (access_) {
    case Access::shared:
      flag_->release_shared();
      break;
    case Access::exclusive:
      flag_->release_exclusive();
      break;
  }
}

}  // namespace ovrin::py

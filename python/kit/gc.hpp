// Taking part in the cyclic collector. A value type that owns Python references declares
//   int traverse(visitproc visit, void* arg) const;  // visits each reference it owns, once
//   void clear();                                   // drops them; the value stays usable
// and value_class<V> makes its class a collected one (object.hpp). References a value shares
// with core objects (a handler the core calls) are held through a SharedRef, which the value
// visits and clears while the core side finds it empty afterwards. Owned references are read
// and changed only with the interpreter lock held, so the collector sees them consistently.
#pragma once

#include <concepts>
#include <memory>

#include "python/kit/ref.hpp"

namespace ovrin::py {

template <class V>
concept HoldsPython = requires(V& v, const V& c, visitproc visit, void* arg) {
  { c.traverse(visit, arg) } -> std::same_as<int>;
  v.clear();
};

// Visits each non-null reference among `refs` (anything with get() -> PyObject*).
template <class... R>
int visit_refs(visitproc visit, void* arg, const R&... refs) {
  int r = 0;
  ((r = r != 0 ? r : (refs.get() ? visit(refs.get(), arg) : 0)), ...);
  return r;
}

// A reference owned, for the collector, by one Python object and shared with core objects that
// call it (which may outlive the owner): the core side takes a strong reference for each use
// (lend()) and finds nothing once the owner has cleared it. Copies share the one reference.
class SharedRef {
 public:
  SharedRef() = default;
  explicit SharedRef(Ref ref) : cell_(std::make_shared<Ref>(std::move(ref))) {}
  PyObject* get() const noexcept { return cell_ ? cell_->get() : nullptr; }
  // A new strong reference for one use, or empty once cleared. Needs the lock.
  Ref lend() const noexcept { return Ref::borrow(get()); }
  // Drops the reference for every holder. Needs the lock.
  void clear() noexcept {
    if (cell_) cell_->reset();
  }

 private:
  std::shared_ptr<Ref> cell_;
};

}  // namespace ovrin::py

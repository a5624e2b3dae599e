// One visitor out of several lambdas, for std::visit over a variant.
#pragma once

namespace ovrin {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace ovrin

// One visitor out of several lambdas, for std::visit over a variant.
#pragma once

namespace tamba {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace tamba

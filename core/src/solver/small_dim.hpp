#pragma once
// Calls f with the number of states as a compile-time constant for the small
// models that are the common case (their loops then unroll), or as a plain
// std::size_t. The code inside f is the same for both: same operations, same
// order, same bits.

#include <cstddef>
#include <type_traits>

namespace velmo {

template <class F>
decltype(auto) with_small_dim(std::size_t n, F&& f) {
    switch (n) {
        case 1: return f(std::integral_constant<std::size_t, 1>{});
        case 2: return f(std::integral_constant<std::size_t, 2>{});
        case 3: return f(std::integral_constant<std::size_t, 3>{});
        case 4: return f(std::integral_constant<std::size_t, 4>{});
        default: return f(n);
    }
}

}  // namespace velmo

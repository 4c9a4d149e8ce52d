/*
 * Compiles the generic factorisation and solve for double with a run-time dimension; m holds n * n
 * values, pivots and r n each.
 */
#include "solver/lu.hpp"

#include "solver/lu_impl.hpp"

namespace velmo {

bool lu_factorize(std::span<double> m, std::span<std::size_t> pivots, std::size_t n) {
    return lu_detail::factorize(m.data(), pivots.data(), n);
}

void lu_solve(std::span<const double> m, std::span<const std::size_t> pivots, std::size_t n,
              std::span<double> r) {
    lu_detail::solve(m.data(), pivots.data(), n, r.data());
}

}  // namespace velmo

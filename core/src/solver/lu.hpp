#pragma once
// LU factorisation with partial pivoting of the midpoint iteration matrix, and
// the solve with its factors. Kept apart from the step so that both can be
// checked on hand-made matrices.

#include <cstddef>
#include <span>

namespace velmo {

// Factorises the n x n row-major matrix m in place: L (unit, strictly lower
// part) and U (upper part with the diagonal) with P*M = L*U, the row chosen
// for column c stored in pivots[c]. Returns false, leaving m half-factorised,
// when a pivot magnitude is zero, infinite or NaN.
bool lu_factorize(std::span<double> m, std::span<std::size_t> pivots, std::size_t n);

// Overwrites r with the solution of M*d = r, given the factors and pivots of M.
void lu_solve(std::span<const double> m, std::span<const std::size_t> pivots, std::size_t n,
              std::span<double> r);

}  // namespace velmo

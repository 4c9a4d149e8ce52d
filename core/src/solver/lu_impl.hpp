#pragma once
// The LU factorisation with partial pivoting and the solve with its factors,
// written once for every scalar type of the generic steps (scalar.hpp):
//   double    one run; the row chosen as pivot is an index, and the
//             questions asked of conditions (any_lane) are plain branches;
//   Lanes<W>  each lane chooses its own pivot rows, as its run alone would,
//             by compare-and-select;
//   Traced    the same operations recorded into a graph.
// The dimension is a run-time std::size_t, or a std::integral_constant for
// small models, which get fully unrolled. The operations and their order are
// the same for every instantiation.

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "common/lanes.hpp"
#include "common/scalar.hpp"

namespace velmo::lu_detail {

// Inlined into the Newton loop: on a 2x2 system the call itself and the
// spills around it cost as much as the arithmetic.
#if defined(__GNUC__)
#define VELMO_LU_INLINE inline __attribute__((always_inline))
#else
#define VELMO_LU_INLINE inline
#endif

// The question factorize asks before each column when nobody may stop it.
struct NeverStop {
    constexpr bool operator()() const { return false; }
};

// The row chosen as pivot of a column: an index for one run, otherwise a
// value of S holding the index (per lane, or as a graph node).
template <class S>
using Row = std::conditional_t<std::is_same_v<S, double>, std::size_t, S>;

// The type of a condition on S values (bool, a lane mask, a traced value).
template <class S>
using Condition = decltype(greater(S{}, S{}));

template <class S>
Row<S> row(std::size_t i) {
    if constexpr (std::is_same_v<S, double>) {
        return i;
    } else {
        return S(static_cast<double>(i));
    }
}
inline std::size_t pick_row(bool c, std::size_t q, std::size_t p) { return c ? q : p; }
template <class C, class S>
S pick_row(C c, std::size_t q, S p) {
    return select(c, S(static_cast<double>(q)), p);
}
// Whether p names another row than q (per lane); see rows_named.
inline bool other_row(std::size_t p, std::size_t q) { return p != q; }

// The rows below c that the pivot row p of column c may name: for one run
// p itself (none when it is c), otherwise any of them. Keeps one run's
// exchanges as cheap as a swap: on a sparse matrix, whose eliminations are
// mostly skipped, a look at every row would cost as much as the rest.
struct Rows {
    std::size_t begin, end;
};
inline Rows rows_named(std::size_t p, std::size_t c, std::size_t n) {
    return p == c ? Rows{n, n} : Rows{p, p + 1};
}
template <class S>
Rows rows_named(const S& p, std::size_t c, std::size_t n) {
    if constexpr (kLanesOf<S> > 1) {
        // The rows between the lanes' lowest and highest choice: mostly one
        // row, or none, whatever the size.
        Rows named{n, 0};
        for (int l = 0; l < kLanesOf<S>; ++l) {
            const auto q = static_cast<std::size_t>(p[l]);
            if (q == c) continue;
            named.begin = std::min(named.begin, q);
            named.end = std::max(named.end, q + 1);
        }
        return named.begin < named.end ? named : Rows{n, n};
    } else {
        return {c + 1, n};  // only known when the traced code runs
    }
}
template <class S>
auto other_row(S p, std::size_t q) {
    return differs(p, S(static_cast<double>(q)));
}

// A pivot magnitude (an absolute value, or NaN) that can be divided by:
// neither zero nor infinite nor NaN. mag - mag is 0 for a finite mag and
// NaN otherwise, and nothing is greater than NaN.
template <class S>
Condition<S> pivotable(S mag) {
    return greater(mag, mag - mag);
}

// Exchanges a and b where `stay` does not hold.
template <class C, class S>
VELMO_LU_INLINE void exchange_unless(C stay, S& a, S& b) {
    const S was_a = a;
    a = select(stay, a, b);
    b = select(stay, b, was_a);
}

// Factorises the n x n row-major matrix a in place: L (unit, strictly lower
// part) and U (upper part with the diagonal) with P*M = L*U, the row chosen
// for column c in pivots[c]. The result is false where a pivot magnitude
// is zero, infinite or NaN (for one run the factorisation then stops there;
// lanes go on with the others). Before each column it asks stop(): true
// abandons the factorisation, which then returns false like a singular
// matrix (the caller knows which it was).
template <class S, class Dim, class Stop = NeverStop>
VELMO_LU_INLINE Condition<S> factorize(S* a, Row<S>* pivots, Dim n, Stop&& stop = {}) {
    Condition<S> ok = greater(S(1.0), S(0.0));
    for (std::size_t c = 0; c < n; ++c) {
        if (stop()) return greater(S(0.0), S(1.0));
        // Strictly greater: the first of equal maxima wins and a NaN entry,
        // which compares false, is never taken.
        Row<S> p = row<S>(c);
        S mag = abs_of(a[c * n + c]);
        for (std::size_t q = c + 1; q < n; ++q) {
            const S v = abs_of(a[q * n + c]);
            const auto better = greater(v, mag);
            mag = select(better, v, mag);
            p = pick_row(better, q, p);
        }
        ok = both(ok, pivotable(mag));
        if (!any_lane(ok)) return ok;

        pivots[c] = p;
        // Whole rows, multipliers included, so that L matches P*M.
        const Rows named = rows_named(p, c, n);
        for (std::size_t q = named.begin; q < named.end; ++q) {
            const auto stay = other_row(p, q);
            if (!all_lanes(stay)) {
                for (std::size_t j = 0; j < n; ++j) exchange_unless(stay, a[c * n + j], a[q * n + j]);
            }
        }

        const S pivot = a[c * n + c];
        for (std::size_t q = c + 1; q < n; ++q) {
            const S l = a[q * n + c] / pivot;
            a[q * n + c] = l;
            // A NaN multiplier is not zero: the row is updated and carries the NaN on.
            const auto live = nonzero(l);
            if (any_lane(live)) {
                for (std::size_t j = c + 1; j < n; ++j) {
                    const S aqj = a[q * n + j];
                    a[q * n + j] = select(live, aqj - a[c * n + j] * l, aqj);
                }
            }
        }
    }
    return ok;
}

// Overwrites b with the solution of M*d = b, given the factors and pivots of M.
template <class S, class Dim>
VELMO_LU_INLINE void solve(const S* a, const Row<S>* pivots, Dim n, S* b) {
    // Every exchange first: the factors belong to P*M, so the whole right-hand
    // side has to be permuted before L is applied.
    for (std::size_t c = 0; c < n; ++c) {
        const Rows named = rows_named(pivots[c], c, n);
        for (std::size_t q = named.begin; q < named.end; ++q) {
            const auto stay = other_row(pivots[c], q);
            if (!all_lanes(stay)) exchange_unless(stay, b[c], b[q]);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const S bi = b[i];
        for (std::size_t q = i + 1; q < n; ++q) b[q] = b[q] - a[q * n + i] * bi;
    }
    for (std::size_t i = n; i-- > 0;) {
        S s = b[i];
        for (std::size_t j = i + 1; j < n; ++j) s = s - a[i * n + j] * b[j];
        b[i] = s / a[i * n + i];
    }
}

}  // namespace velmo::lu_detail

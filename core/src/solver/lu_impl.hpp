#pragma once
// The bodies of the LU factorisation and solve, written once for a run-time
// dimension (std::size_t) and for dimensions known at compile time
// (std::integral_constant), which small models get fully unrolled. The
// operations and their order are the same for both.

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

namespace velmo::lu_detail {

// Inlined into the Newton loop: on a 2x2 system the call itself, the span
// set-up and the spills around it cost as much as the arithmetic.
#if defined(__GNUC__)
#define VELMO_LU_INLINE inline __attribute__((always_inline))
#else
#define VELMO_LU_INLINE inline
#endif

// The question factorize asks before each column when nobody may stop it.
struct NeverStop {
    constexpr bool operator()() const { return false; }
};

// Before each column it asks stop(): true abandons the factorisation, which
// then returns false like a singular matrix (the caller knows which it was).
template <class Dim, class Stop = NeverStop>
VELMO_LU_INLINE bool factorize(std::span<double> m, std::span<std::size_t> pivots, Dim n,
                               Stop&& stop = {}) {
    double* a = m.data();
    for (std::size_t c = 0; c < n; ++c) {
        if (stop()) return false;
        // Strictly greater: the first of equal maxima wins and a NaN entry,
        // which compares false, is never taken.
        std::size_t p = c;
        double mag = std::fabs(a[c * n + c]);
        for (std::size_t q = c + 1; q < n; ++q) {
            const double v = std::fabs(a[q * n + c]);
            if (v > mag) {
                mag = v;
                p = q;
            }
        }
        if (mag == 0.0 || !std::isfinite(mag)) return false;

        pivots[c] = p;
        if (p != c) {
            // Whole rows, multipliers included, so that L matches P*M.
            for (std::size_t j = 0; j < n; ++j) std::swap(a[c * n + j], a[p * n + j]);
        }

        const double pivot = a[c * n + c];
        for (std::size_t q = c + 1; q < n; ++q) {
            const double l = a[q * n + c] / pivot;
            a[q * n + c] = l;
            // A NaN multiplier is not zero: the row is updated and carries the NaN on.
            if (l != 0.0) {
                for (std::size_t j = c + 1; j < n; ++j) a[q * n + j] = a[q * n + j] - a[c * n + j] * l;
            }
        }
    }
    return true;
}

template <class Dim>
VELMO_LU_INLINE void solve(std::span<const double> m, std::span<const std::size_t> pivots, Dim n,
           std::span<double> r) {
    const double* a = m.data();
    double* b = r.data();
    // Every exchange first: the factors belong to P*M, so the whole right-hand
    // side has to be permuted before L is applied.
    for (std::size_t c = 0; c < n; ++c) {
        const std::size_t p = pivots[c];
        if (p != c) std::swap(b[c], b[p]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double bi = b[i];
        for (std::size_t q = i + 1; q < n; ++q) b[q] = b[q] - a[q * n + i] * bi;
    }
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t j = i + 1; j < n; ++j) s = s - a[i * n + j] * b[j];
        b[i] = s / a[i * n + i];
    }
}

}  // namespace velmo::lu_detail

#pragma once
// The input vector of a simulation over a grid: row k of the caller's input
// rows held or interpolated across output interval k. A concrete type, so
// that the steps of a simulation call it directly.

#include <algorithm>
#include <cstddef>
#include <span>

#include "solver/solver_types.hpp"

namespace velmo {

// The inputs seen inside output interval k. Rows absent means zero inputs.
class IntervalInputs {
public:
    IntervalInputs(const double* rows, std::size_t n_inputs, std::size_t n_rows,
                   InputInterp interp)
        : rows_(rows), n_inputs_(n_inputs), last_row_(n_rows - 1), interp_(interp) {}

    void set_interval(std::size_t k) { k_ = k; }

    // Inlined into every stage: as a call it costs small models more than
    // the few operations it does.
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    void operator()(double theta, std::span<double> u) const {
        double* out = u.data();
        const std::size_t n = n_inputs_;
        if (rows_ == nullptr) {
            for (std::size_t j = 0; j < n; ++j) out[j] = 0.0;
            return;
        }
        const double* r = rows_ + k_ * n;
        if (interp_ == InputInterp::Hold) {
            for (std::size_t j = 0; j < n; ++j) out[j] = r[j];
            return;
        }
        const double* s = rows_ + std::min(k_ + 1, last_row_) * n;
        for (std::size_t j = 0; j < n; ++j) out[j] = (s[j] - r[j]) * theta + r[j];
    }

private:
    const double* rows_;
    std::size_t n_inputs_;
    std::size_t last_row_;
    InputInterp interp_;
    std::size_t k_ = 0;
};

}  // namespace velmo

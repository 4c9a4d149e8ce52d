#pragma once
// The input vector of a simulation over a grid: row k of the caller's input
// rows held or interpolated across output interval k. A concrete type, so
// that the steps of a simulation call it directly.

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>

#include "solver/solver_types.hpp"

#if defined(__GNUC__)
#define VELMO_INPUTS_INLINE __attribute__((always_inline)) inline
#define VELMO_LAMBDA_INLINE __attribute__((always_inline))
#else
#define VELMO_INPUTS_INLINE inline
#define VELMO_LAMBDA_INLINE
#endif

namespace velmo {

// Where the inputs of a run come from. A loop specialised for one of them
// has no branch on it per stage.
enum class InputSource { Absent, Held, Interpolated };

// Row r interpolated towards row s at theta, for any scalar type (see
// common/scalar.hpp): the drivers' inputs and the traced steps' agree.
template <class S>
VELMO_INPUTS_INLINE S interpolate(S r, S s, S theta) {
    return (s - r) * theta + r;
}

// The n inputs at theta in interval k of `rows` (last_row: the index of the
// last row): zeros, row k, or row k interpolated linearly towards row k + 1.
// Every caller computes inputs through here, so they agree bit for bit.
template <InputSource Source>
VELMO_INPUTS_INLINE void inputs_at(const double* rows, std::size_t n, std::size_t k,
                                   std::size_t last_row, double theta, double* out) {
    if constexpr (Source == InputSource::Absent) {
        for (std::size_t j = 0; j < n; ++j) out[j] = 0.0;
    } else if constexpr (Source == InputSource::Held) {
        const double* r = rows + k * n;
        for (std::size_t j = 0; j < n; ++j) out[j] = r[j];
    } else {
        const double* r = rows + k * n;
        const double* s = rows + std::min(k + 1, last_row) * n;
        for (std::size_t j = 0; j < n; ++j) out[j] = interpolate(r[j], s[j], theta);
    }
}

// The inputs seen inside output interval k. Rows absent means zero inputs.
class IntervalInputs {
public:
    IntervalInputs(const double* rows, std::size_t n_inputs, std::size_t n_rows,
                   InputInterp interp)
        : rows_(rows), n_inputs_(n_inputs), last_row_(n_rows - 1), source_(source_of(rows, interp)) {}

    void set_interval(std::size_t k) { k_ = k; }
    std::size_t interval() const { return k_; }

    // Calls f with the source of the inputs as a compile-time constant.
    template <class F>
    VELMO_INPUTS_INLINE decltype(auto) with_source(F&& f) const {
        switch (source_) {
            case InputSource::Absent:
                return f(std::integral_constant<InputSource, InputSource::Absent>{});
            case InputSource::Held:
                return f(std::integral_constant<InputSource, InputSource::Held>{});
            case InputSource::Interpolated:
                break;
        }
        return f(std::integral_constant<InputSource, InputSource::Interpolated>{});
    }

    // Inlined into every stage: as a call it costs small models more than
    // the few operations it does.
    VELMO_INPUTS_INLINE void operator()(double theta, std::span<double> u) const {
        with_source([&](auto source) VELMO_LAMBDA_INLINE { at<source()>(k_, theta, u.data()); });
    }

    // The same in interval k, with the source fixed by the caller (it must
    // be the one with_source passes).
    template <InputSource Source>
    VELMO_INPUTS_INLINE void at(std::size_t k, double theta, double* out) const {
        inputs_at<Source>(rows_, n_inputs_, k, last_row_, theta, out);
    }

    InputSource source() const { return source_; }

    // What the traced steps read of interval k (see step_code.hpp): nothing
    // for absent inputs, row k when held, rows k and k + 1 (the last row
    // when beyond it) when interpolated. Returns the number of values written.
    std::size_t rows_of_interval(std::size_t k, double* out) const {
        const double* from[2];
        const std::size_t n_rows = interval_rows(k, from);
        for (std::size_t r = 0; r < n_rows; ++r)
            for (std::size_t j = 0; j < n_inputs_; ++j) out[r * n_inputs_ + j] = from[r][j];
        return n_rows * n_inputs_;
    }

    // The rows that rows_of_interval copies, where they lie (n_inputs values
    // each), for callers that spread them out themselves; returns how many.
    std::size_t interval_rows(std::size_t k, const double* (&from)[2]) const {
        if (source_ == InputSource::Absent) return 0;
        from[0] = rows_ + k * n_inputs_;
        if (source_ == InputSource::Held) return 1;
        from[1] = rows_ + std::min(k + 1, last_row_) * n_inputs_;
        return 2;
    }

    // The same with the source looked up.
    VELMO_INPUTS_INLINE void at(std::size_t k, double theta, double* out) const {
        with_source([&](auto source) VELMO_LAMBDA_INLINE { at<source()>(k, theta, out); });
    }

    // The inputs recorded for grid point i: those its interval starts with;
    // the last point has no interval of its own and takes those the last
    // interval ends with (hold repeats row N-2, linear reaches row N-1).
    template <InputSource Source>
    VELMO_INPUTS_INLINE void at_point(std::size_t i, double* out) const {
        const bool last = i == last_row_;
        at<Source>(last ? i - 1 : i, last ? 1.0 : 0.0, out);
    }
    VELMO_INPUTS_INLINE void at_point(std::size_t i, double* out) const {
        with_source([&](auto source) VELMO_LAMBDA_INLINE { at_point<source()>(i, out); });
    }

    // at_point of every grid point, row after row (n_inputs values each):
    // the interior points without the test for the last one.
    void at_every_point(double* out) const {
        with_source([&](auto source) {
            for (std::size_t i = 0; i < last_row_; ++i) at<source()>(i, 0.0, out + i * n_inputs_);
            at_point<source()>(last_row_, out + last_row_ * n_inputs_);
        });
    }

private:
    static InputSource source_of(const double* rows, InputInterp interp) {
        if (rows == nullptr) return InputSource::Absent;
        return interp == InputInterp::Hold ? InputSource::Held : InputSource::Interpolated;
    }

    const double* rows_;
    std::size_t n_inputs_;
    std::size_t last_row_;
    InputSource source_;
    std::size_t k_ = 0;
};

}  // namespace velmo

#undef VELMO_INPUTS_INLINE
#undef VELMO_LAMBDA_INLINE

#pragma once
// One attempt of the adaptive Dormand-Prince 5(4) step and its error norm,
// written once for every scalar type (see scalar.hpp and euler_method.hpp).
// Acceptance, the step-size control and the attempt limits depend on the
// values and stay with the driver (rk45.cpp).
//
// Every sum runs in stage order, zero weights included, so that a NaN or
// infinite stage value propagates exactly the same way on every build.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/dormand_prince.hpp"
#include "common/scalar.hpp"

namespace velmo {

struct Rk45Method {
    static constexpr int kStages = dormand_prince::kStages;
    // The stage state, then the seven stage derivatives.
    static constexpr std::size_t kWorkVectors = 1 + kStages;
    // What its code reads after the input rows: the step size, rtol, atol,
    // the interval's start and length.
    static constexpr std::size_t kStepScalars = 5;

    // Where stage i of an attempt from t with step h lies in the interval
    // [t0, t0 + span], clamped to it: the fraction at which it sees the
    // inputs (f.inputs(i) selects them).
    template <class S>
    static S stage_theta(S t, S h, int i, S t0, S span) {
        const S tau = t + dormand_prince::kC[i] * h;
        S theta = (tau - t0) / span;
        theta = select(greater(0.0, theta), S(0.0), theta);
        theta = select(greater(theta, 1.0), S(1.0), theta);
        return theta;
    }

    // The candidate and the numerator of every state's error estimate of an
    // attempt from (x, t) with step h.
    template <class S, class Dim, class Rhs>
    static void attempt(Rhs& f, Dim n, const S* x, S t, S h, S* work, S* cand, S* err_num) {
        using namespace dormand_prince;
        S* y = work;
        S* k[kStages];
        for (int i = 0; i < kStages; ++i) k[i] = work + (1 + i) * static_cast<std::size_t>(n);
        // Unrolled, so that the tableau's entries are constants and its zero
        // entry costs nothing.
#pragma GCC unroll 7
        for (int i = 0; i < kStages; ++i) {
            for (std::size_t s = 0; s < n; ++s) y[s] = x[s];
#pragma GCC unroll 6
            for (int j = 0; j < i; ++j) {
                if (kA[i][j] == 0.0) continue;
                const S ah = kA[i][j] * h;
                for (std::size_t s = 0; s < n; ++s) y[s] = y[s] + ah * k[j][s];
            }
            const S tau = t + kC[i] * h;
            f.inputs(i);
            f(y, tau, k[i]);
        }
        S hb[kStages];
        S he[kStages];
        for (int i = 0; i < kStages; ++i) {
            hb[i] = h * kB[i];
            he[i] = h * kE[i];
        }
        for (std::size_t s = 0; s < n; ++s) {
            S c = x[s];
            for (int i = 0; i < kStages; ++i) c = c + hb[i] * k[i][s];
            cand[s] = c;
            S num = 0.0;
            for (int i = 0; i < kStages; ++i) num = num + he[i] * k[i][s];
            err_num[s] = num;
        }
    }

    // The maximum over the states of |err_num / (rtol * max(|x|, |cand|) + atol)|,
    // from 0, where NaN quotients are skipped.
    template <class S, class Dim>
    static S error_norm(Dim n, const S* x, const S* cand, const S* err_num, S rtol, S atol) {
        S err = 0.0;
        for (std::size_t s = 0; s < n; ++s) {
            const S scale = rtol * max_skip_nan(abs_of(x[s]), abs_of(cand[s])) + atol;
            err = running_max(err, abs_of(err_num[s] / scale));
        }
        return err;
    }

    // The factor of the next step after an accepted or a rejected attempt.
    static double accepted_factor(double err) {
        return err == 0.0 ? 5.0 : std::min(5.0, std::max(0.2, 0.9 * std::pow(err, -0.2)));
    }
    static double rejected_factor(double err) {
        return std::min(0.9, std::max(0.1, 0.9 * std::pow(err, -0.25)));
    }

    // The control after an attempt with error norm err, once the driver has
    // taken or dropped it (t: where the run now stands): counts the attempt
    // and sets h to the next proposal. The one-run loop and every lane of
    // the lockstep loop decide by it, so that they fail where the other does.
    enum class Next { Go, TooManyAttempts, Collapsed };
    static Next next_step(double err, double t, double t1, double margin, double& h,
                          std::uint64_t& attempts, std::uint64_t max_attempts) {
        const bool accepted = err <= 1.0;
        const double factor = accepted ? accepted_factor(err) : rejected_factor(err);
        attempts += 1;
        if (attempts > max_attempts) return Next::TooManyAttempts;
        h = factor * h;
        // An accepted substep that finishes the interval, or that lets the
        // step grow, says nothing about a collapsing step: its short proposal
        // merely reflects a short (possibly clipped) substep.
        const bool check_collapse = !accepted || (t < t1 - margin && factor < 1.0);
        return check_collapse && h < margin ? Next::Collapsed : Next::Go;
    }
};

}  // namespace velmo

// Adaptive Dormand-Prince 5(4) integration across one output interval.
//
// Every operation below is written in the order the results depend on: the
// sums run in stage order, zero weights included, so that a NaN or infinite
// stage value propagates exactly the same way on every build.

// Scalar loops: the vectors they read were just stored one value at a time
// (by the model's code), and a vector load of such values stalls until the
// stores retire, which costs small models more than it saves large ones.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize")
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "solver/interval_inputs.hpp"
#include "solver/small_dim.hpp"
#include "solver/steps.hpp"

namespace velmo {
namespace {

constexpr int kStages = 7;

// Nodes, stage weights and fifth-order weights of the published tableau, each
// fraction rounded to double on its own.
constexpr double kC[kStages] = {0.0, 1.0 / 5.0, 3.0 / 10.0, 4.0 / 5.0, 8.0 / 9.0, 1.0, 1.0};

constexpr double kA[kStages][kStages - 1] = {
    {},
    {1.0 / 5.0},
    {3.0 / 40.0, 9.0 / 40.0},
    {44.0 / 45.0, -56.0 / 15.0, 32.0 / 9.0},
    {19372.0 / 6561.0, -25360.0 / 2187.0, 64448.0 / 6561.0, -212.0 / 729.0},
    {9017.0 / 3168.0, -355.0 / 33.0, 46732.0 / 5247.0, 49.0 / 176.0, -5103.0 / 18656.0},
    {35.0 / 384.0, 0.0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0, 11.0 / 84.0},
};

constexpr double kB[kStages] = {35.0 / 384.0,     0.0,         500.0 / 1113.0, 125.0 / 192.0,
                                -2187.0 / 6784.0, 11.0 / 84.0, 0.0};

// b - bhat, taken in double from the two rounded weight sets (not from the
// exact fractions); written out so that no compiler folds it differently.
constexpr double kE[kStages] = {0.0012326388888888873, 0.0, -0.004252770290506136,
                                0.036979166666666674,  -0.05086379716981132,
                                0.04190476190476192,   -0.025};

// max(a, b) that takes the other operand when one is NaN.
double max_skip_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

// n: the number of states, as std::size_t or, for small models, as a
// compile-time constant (see small_dim.hpp): same operations, same order.
template <class Input, class Dim>
Result<void, SimError> integrate(const Model& model, std::span<double> state, double t0,
                                 double t1, const Input& input, const SolverOptions& options,
                                 double& carried_step, SolverWorkspace& ws, Dim n) {
    std::span<double> x = state.first(n);
    std::span<double> y(ws.y.data(), n);
    std::span<double> x_new(ws.x_new.data(), n);
    std::span<double> stage_k[kStages];
    for (int i = 0; i < kStages; ++i) {
        stage_k[i] = std::span<double>(ws.stages.data() + static_cast<std::size_t>(i) * n, n);
    }
    std::span<const double> u(ws.u);

    const double span = t1 - t0;
    const double margin = std::max(std::abs(span), 1.0) * 1e-14;
    double h = carried_step > 0.0 ? (span < carried_step ? span : carried_step) : span;
    double t = t0;
    std::uint64_t attempts = 0;

    for (;;) {
        // Written as a negated "<" so that a NaN anywhere ends the interval
        // instead of looping on it.
        if (!(t < t1 - margin)) {
            carried_step = h;
            return {};
        }
        if (ws.checkpoint.stop()) [[unlikely]] return fail(SimError::cancelled());
        if (t + h > t1) h = t1 - t;

        for (int i = 0; i < kStages; ++i) {
            for (std::size_t k = 0; k < n; ++k) y[k] = x[k];
            for (int j = 0; j < i; ++j) {
                if (kA[i][j] == 0.0) continue;
                const double ah = kA[i][j] * h;
                const std::span<const double> kj = stage_k[j];
                for (std::size_t k = 0; k < n; ++k) y[k] = y[k] + ah * kj[k];
            }
            const double tau = t + kC[i] * h;
            double theta = (tau - t0) / span;
            if (theta < 0.0) theta = 0.0;
            if (theta > 1.0) theta = 1.0;
            input(theta, ws.u);
            model.rhs_at(ws.eval, y.data(), u.data(), tau, stage_k[i].data());
        }
        ws.stats.rhs_evals += kStages;

        double hb[kStages];
        double he[kStages];
        for (int i = 0; i < kStages; ++i) {
            hb[i] = h * kB[i];
            he[i] = h * kE[i];
        }

        double err = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            double cand = x[k];
            for (int i = 0; i < kStages; ++i) cand = cand + hb[i] * stage_k[i][k];
            x_new[k] = cand;

            double err_num = 0.0;
            for (int i = 0; i < kStages; ++i) err_num = err_num + he[i] * stage_k[i][k];
            const double scale =
                options.rtol * max_skip_nan(std::abs(x[k]), std::abs(cand)) + options.atol;
            const double q = std::abs(err_num / scale);
            // A NaN quotient fails this comparison and leaves the running maximum alone.
            if (q > err) err = q;
        }

        if (std::isinf(err)) return fail(SimError::non_finite("the error estimate", t));

        const bool accepted = err <= 1.0;
        double factor;
        if (accepted) {
            for (std::size_t k = 0; k < n; ++k) x[k] = x_new[k];
            ws.stats.steps += 1;
            t = t + h;
            factor = err == 0.0 ? 5.0 : std::min(5.0, std::max(0.2, 0.9 * std::pow(err, -0.2)));
        } else {
            ws.stats.rejected_steps += 1;
            factor = std::min(0.9, std::max(0.1, 0.9 * std::pow(err, -0.25)));
        }

        attempts += 1;
        if (attempts > options.max_substeps) {
            return fail(SimError::no_convergence(
                t, "more than " + std::to_string(options.max_substeps) +
                       " adaptive substeps in one output interval"));
        }

        h = factor * h;

        // An accepted substep that finishes the interval, or that lets the step
        // grow, says nothing about a collapsing step: its short proposal merely
        // reflects a short (possibly clipped) substep.
        const bool check_collapse = !accepted || (t < t1 - margin && factor < 1.0);
        if (check_collapse && h < margin) {
            return fail(SimError::no_convergence(
                t, "the adaptive step collapsed; the right-hand side may be discontinuous or "
                   "stiff"));
        }
    }
}

}  // namespace

Result<void, SimError> rk45_integrate(const Model& model, std::span<double> state, double t0,
                                      double t1, const InputFn& input,
                                      const SolverOptions& options, double& carried_step,
                                      SolverWorkspace& ws) {
    return with_small_dim(static_cast<std::size_t>(model.n_states()), [&](auto n) {
        return integrate(model, state, t0, t1, input, options, carried_step, ws, n);
    });
}

Result<void, SimError> rk45_integrate(const Model& model, std::span<double> state, double t0,
                                      double t1, const IntervalInputs& input,
                                      const SolverOptions& options, double& carried_step,
                                      SolverWorkspace& ws) {
    return with_small_dim(static_cast<std::size_t>(model.n_states()), [&](auto n) {
        return integrate(model, state, t0, t1, input, options, carried_step, ws, n);
    });
}

}  // namespace velmo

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

#include "common/dormand_prince.hpp"
#include "common/messages.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/small_dim.hpp"
#include "solver/steps.hpp"

namespace velmo {
namespace {

using namespace dormand_prince;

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
    const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
    const CompiledGroup* attempt_code = model.step_code(StepKind::Rk45Attempt);

    const double span = t1 - t0;
    // Where stage i of an attempt from t with step h lies in the interval.
    auto stage_theta = [&](double t, double h, int i) {
        const double tau = t + kC[i] * h;
        double theta = (tau - t0) / span;
        if (theta < 0.0) theta = 0.0;
        if (theta > 1.0) theta = 1.0;
        return theta;
    };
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

        // The candidate and the numerator of every state's error estimate,
        // from the seven stages: in one call of machine code where the model
        // has it, stage by stage otherwise.
        const double* cand_of = nullptr;
        const double* err_num_of = nullptr;
        if (attempt_code != nullptr) {
            double* su = ws.step_inputs.data();
            for (int i = 0; i < kStages; ++i) {
                input(stage_theta(t, h, i), std::span<double>(su + i * n_inputs, n_inputs));
            }
            su[kStages * n_inputs] = h;
            double* out = ws.stages.data();
            attempt_code->run(EvalArgs{x.data(), su, model.param_values().data(), t}, out,
                              ws.eval.values.data());
            cand_of = out;
            err_num_of = out + n;
        } else {
            for (int i = 0; i < kStages; ++i) {
                for (std::size_t k = 0; k < n; ++k) y[k] = x[k];
                for (int j = 0; j < i; ++j) {
                    if (kA[i][j] == 0.0) continue;
                    const double ah = kA[i][j] * h;
                    const std::span<const double> kj = stage_k[j];
                    for (std::size_t k = 0; k < n; ++k) y[k] = y[k] + ah * kj[k];
                }
                const double tau = t + kC[i] * h;
                input(stage_theta(t, h, i), ws.u);
                model.rhs_at(ws.eval, y.data(), u.data(), tau, stage_k[i].data());
            }

            double hb[kStages];
            double he[kStages];
            for (int i = 0; i < kStages; ++i) {
                hb[i] = h * kB[i];
                he[i] = h * kE[i];
            }
            // The stages are read; y takes the numerators.
            for (std::size_t k = 0; k < n; ++k) {
                double cand = x[k];
                for (int i = 0; i < kStages; ++i) cand = cand + hb[i] * stage_k[i][k];
                x_new[k] = cand;

                double err_num = 0.0;
                for (int i = 0; i < kStages; ++i) err_num = err_num + he[i] * stage_k[i][k];
                y[k] = err_num;
            }
            cand_of = x_new.data();
            err_num_of = y.data();
        }
        ws.stats.rhs_evals += kStages;

        double err = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double cand = cand_of[k];
            const double scale =
                options.rtol * max_skip_nan(std::abs(x[k]), std::abs(cand)) + options.atol;
            const double q = std::abs(err_num_of[k] / scale);
            // A NaN quotient fails this comparison and leaves the running maximum alone.
            if (q > err) err = q;
        }

        if (std::isinf(err)) return fail(SimError::non_finite(messages::kTheErrorEstimate, t));

        const bool accepted = err <= 1.0;
        double factor;
        if (accepted) {
            for (std::size_t k = 0; k < n; ++k) x[k] = cand_of[k];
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
                t, messages::fill(messages::kTooManySubsteps, options.max_substeps)));
        }

        h = factor * h;

        // An accepted substep that finishes the interval, or that lets the step
        // grow, says nothing about a collapsing step: its short proposal merely
        // reflects a short (possibly clipped) substep.
        const bool check_collapse = !accepted || (t < t1 - margin && factor < 1.0);
        if (check_collapse && h < margin) {
            return fail(SimError::no_convergence(t, messages::kStepCollapsed));
        }
    }
}

template <class Input>
Result<void, SimError> integrate_any_dim(const Model& model, std::span<double> state, double t0,
                                         double t1, const Input& input,
                                         const SolverOptions& options, double& carried_step,
                                         SolverWorkspace& ws) {
    return with_small_dim(static_cast<std::size_t>(model.n_states()), [&](auto n) {
        return integrate(model, state, t0, t1, input, options, carried_step, ws, n);
    });
}

}  // namespace

Result<void, SimError> rk45_integrate(const Model& model, std::span<double> state, double t0,
                                      double t1, const InputFn& input,
                                      const SolverOptions& options, double& carried_step,
                                      SolverWorkspace& ws) {
    return integrate_any_dim(model, state, t0, t1, input, options, carried_step, ws);
}

Result<void, SimError> rk45_integrate(const Model& model, std::span<double> state, double t0,
                                      double t1, const IntervalInputs& input,
                                      const SolverOptions& options, double& carried_step,
                                      SolverWorkspace& ws) {
    return integrate_any_dim(model, state, t0, t1, input, options, carried_step, ws);
}

}  // namespace velmo

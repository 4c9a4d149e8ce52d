// Adaptive Dormand-Prince 5(4) integration across one output interval: the
// attempts of rk45_method.hpp, their acceptance and the step-size control.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/messages.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/model_rhs.hpp"
#include "solver/step_code.hpp"
#include "solver/steps.hpp"

namespace velmo {
namespace {

using M = Rk45Method;

template <class Input>
Result<void, SimError> integrate(const Model& model, std::span<double> state, double t0,
                                 double t1, const Input& input, const SolverOptions& options,
                                 double& carried_step, SolverWorkspace& ws) {
    const std::size_t n = static_cast<std::size_t>(model.n_states());
    double* x = state.data();
    const double span = t1 - t0;
    // Whole attempts as machine code where the model has them for the
    // simulation's inputs (the code reads the interval's rows and computes
    // the stages' inputs itself); the interval's part of its arguments is
    // set once.
    const CompiledGroup* attempt_code = nullptr;
    double* su = ws.step_inputs.data();
    double* scalars = nullptr;
    if constexpr (std::is_same_v<Input, IntervalInputs>) {
        attempt_code = step_code<M>(model, input.source(), ws.eval);
        if (attempt_code != nullptr) {
            scalars = su + input.rows_of_interval(input.interval(), su);
            scalars[1] = options.rtol;
            scalars[2] = options.atol;
            scalars[3] = t0;
            scalars[4] = span;
        }
    }
    double* cand = ws.step_outputs.data();
    double* err_num = cand + n;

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

        // The candidate and the error norm of the attempt: in one call of
        // machine code where the model has it, stage by stage otherwise.
        double err;
        if (attempt_code != nullptr) {
            scalars[0] = h;
            attempt_code->run(EvalArgs{x, su, model.param_values().data(), t}, cand,
                              ws.eval.values.data());
            err = cand[n];
        } else {
            auto f = model_rhs(model, ws.eval, input,
                               [&](int i) { return M::stage_theta(t, h, i, t0, span); },
                               std::span<double>(ws.u));
            M::attempt(f, n, x, t, h, ws.stages.data(), cand, err_num);
            err = M::error_norm(n, x, cand, err_num, options.rtol, options.atol);
        }
        ws.stats.rhs_evals += MethodEntry<M>::kEvaluations;

        if (std::isinf(err)) return fail(SimError::non_finite(messages::kTheErrorEstimate, t));

        if (err <= 1.0) {
            if (options.accepted_attempts != nullptr) [[unlikely]] {
                std::vector<double>& log = *options.accepted_attempts;
                log.insert(log.end(), {t0, t1, t, h});
                log.insert(log.end(), x, x + n);
            }
            for (std::size_t k = 0; k < n; ++k) x[k] = cand[k];
            ws.stats.steps += 1;
            t = t + h;
        } else {
            ws.stats.rejected_steps += 1;
        }
        switch (M::next_step(err, t, t1, margin, h, attempts, options.max_substeps)) {
        case M::Next::Go:
            break;
        case M::Next::TooManyAttempts:
            return fail(SimError::no_convergence(
                t, messages::fill(messages::kTooManySubsteps, options.max_substeps)));
        case M::Next::Collapsed:
            return fail(SimError::no_convergence(t, messages::kStepCollapsed));
        }
    }
}

}  // namespace

Result<void, SimError> rk45_integrate(const Model& model, std::span<double> state, double t0,
                                      double t1, const InputFn& input,
                                      const SolverOptions& options, double& carried_step,
                                      SolverWorkspace& ws) {
    return integrate(model, state, t0, t1, input, options, carried_step, ws);
}

Result<void, SimError> rk45_integrate(const Model& model, std::span<double> state, double t0,
                                      double t1, const IntervalInputs& input,
                                      const SolverOptions& options, double& carried_step,
                                      SolverWorkspace& ws) {
    return integrate(model, state, t0, t1, input, options, carried_step, ws);
}

}  // namespace velmo

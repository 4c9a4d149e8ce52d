#pragma once
// Adaptive Dormand-Prince 5(4) integration across one output interval: the
// attempts of rk45_method.hpp, their acceptance and the step-size control,
// written once for both ways of making an attempt (below). A header, so that
// the simulation's grid loop has the whole interval inline around its
// machine code.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/messages.hpp"
#include "common/result.hpp"
#include "model/model.hpp"
#include "solver/cancellation.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/method_dispatch.hpp"
#include "solver/model_rhs.hpp"
#include "solver/rk45_method.hpp"
#include "solver/sim_error.hpp"
#include "solver/solver_types.hpp"
#include "solver/step_code.hpp"

namespace velmo {

// An attempt as one call of the model's machine code (step_code.hpp), which
// computes the stages' inputs itself from the interval's rows. What stays
// for a whole run (the tolerances) is written once; what stays for an
// interval (its rows, start and length) once per interval.
class Rk45CodeAttempt {
public:
    Rk45CodeAttempt(const CompiledGroup& code, const Model& model, const SolverOptions& options,
                    SolverWorkspace& ws)
        : code_(&code), su_(ws.step_inputs.data()), params_(model.param_values().data()),
          cand_(ws.step_outputs.data()), scratch_(ws.eval.values.data()),
          n_(static_cast<std::size_t>(model.n_states())), rtol_(options.rtol), atol_(options.atol) {}

    void begin_interval(const IntervalInputs& input, std::size_t k, double t0, double span) {
        scalars_ = su_ + input.rows_of_interval(k, su_);
        scalars_[1] = rtol_;
        scalars_[2] = atol_;
        scalars_[3] = t0;
        scalars_[4] = span;
    }
    // The error norm of the attempt from (x, t) with step h; the candidate
    // is then at candidate().
    double operator()(const double* x, double t, double h) {
        scalars_[0] = h;
        code_->run(EvalArgs{x, su_, params_, t}, cand_, scratch_);
        return cand_[n_];
    }
    const double* candidate() const { return cand_; }

private:
    const CompiledGroup* code_;
    double* su_;
    double* scalars_ = nullptr;
    const double* params_;
    double* cand_;  // the candidate, then the error norm
    double* scratch_;
    std::size_t n_;
    double rtol_, atol_;
};

// An attempt stage by stage, with the inputs from any input callable.
template <class Input>
class Rk45StageAttempt {
public:
    Rk45StageAttempt(const Model& model, const Input& input, const SolverOptions& options,
                     SolverWorkspace& ws)
        : model_(model), input_(input), options_(options), ws_(ws),
          n_(static_cast<std::size_t>(model.n_states())) {}

    void begin_interval(const Input&, std::size_t, double t0, double span) {
        t0_ = t0;
        span_ = span;
    }
    double operator()(const double* x, double t, double h) {
        using M = Rk45Method;
        const double t0 = t0_, span = span_;
        auto f = model_rhs(model_, ws_.eval, input_,
                           [&](int i) { return M::stage_theta(t, h, i, t0, span); },
                           std::span<double>(ws_.u));
        double* cand = ws_.step_outputs.data();
        double* err_num = cand + n_;
        M::attempt(f, n_, x, t, h, ws_.stages.data(), cand, err_num);
        return M::error_norm(n_, x, cand, err_num, options_.rtol, options_.atol);
    }
    const double* candidate() const { return ws_.step_outputs.data(); }

private:
    const Model& model_;
    const Input& input_;
    const SolverOptions& options_;
    SolverWorkspace& ws_;
    std::size_t n_;
    double t0_ = 0.0, span_ = 0.0;
};

// Advances x (n values) across [t0, t1], output interval k of `input`, with
// attempts made by `attempt`; looks at `checkpoint` before every attempt and
// counts into `stats`. carried_step: 0 for none; receives the step proposed
// for the next interval. n may be more than the model's states: the
// sensitivities' attempts carry the states' tangents behind them, and an
// accepted attempt hands all of them on.
template <class Attempt, class Input>
Result<void, SimError> rk45_interval(Attempt& attempt, const Input& input, std::size_t k,
                                     std::size_t n, double* x, double t0, double t1,
                                     const SolverOptions& options, double& carried_step,
                                     Checkpoint& checkpoint, SimStats& stats) {
    using M = Rk45Method;
    const double span = t1 - t0;
    attempt.begin_interval(input, k, t0, span);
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
        if (checkpoint.stop()) [[unlikely]] return fail(SimError::cancelled());
        if (t + h > t1) h = t1 - t;

        const double err = attempt(x, t, h);
        stats.rhs_evals += MethodEntry<M>::kEvaluations;

        if (std::isinf(err)) return fail(SimError::non_finite(messages::kTheErrorEstimate, t));

        if (err <= 1.0) {
            if (options.accepted_attempts != nullptr) [[unlikely]] {
                std::vector<double>& log = *options.accepted_attempts;
                log.insert(log.end(), {t0, t1, t, h});
                log.insert(log.end(), x, x + n);
            }
            const double* cand = attempt.candidate();
            for (std::size_t s = 0; s < n; ++s) x[s] = cand[s];
            stats.steps += 1;
            t = t + h;
        } else {
            stats.rejected_steps += 1;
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

}  // namespace velmo

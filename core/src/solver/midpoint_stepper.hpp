#pragma once
// The body of the implicit midpoint step, for any input callable and any
// dimension (std::size_t, or a compile-time constant for small models). The
// simulation driver inlines it into its loop; midpoint_step.cpp instantiates
// it for everyone else. Same operations, same order, same bits either way.
//
// The arithmetic is MidpointMethod's (midpoint_method.hpp); this is its
// driver on doubles.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "model/model.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/lu_impl.hpp"
#include "solver/model_rhs.hpp"
#include "solver/sim_error.hpp"
#include "solver/solver_types.hpp"
#include "solver/step_code.hpp"

namespace velmo::midpoint_detail {

constexpr unsigned kMaxDepth = 6;

// From this many states on, the difference Jacobian and the factorisation
// look for a stop between their columns: one of them may take longer than a
// Ctrl-C should wait, and a column costs far more than the look.
constexpr std::size_t kLongPieceStates = 32;

// Why an attempt failed. A failed attempt above the deepest level is retried
// and its error dropped, so the message is only built for the one failure
// that reaches the caller.
//
// The steps return only the reason, in a register; the details are written
// to the caller's Outcome when an attempt fails. (A whole Outcome returned
// through the stack at every step costs a stalled load on small models.)
enum class Why : std::uint8_t { None, InfiniteResidual, NoConvergence, Singular, Cancelled };

struct Outcome {
    Why why = Why::None;
    double t = 0.0;
    double res = 0.0;
    std::uint64_t k = 0;
};

// A run's midpoint steps. Everything a step touches is looked up once, when
// the stepper is made (the simulation driver makes one per run): the step
// then reads plain pointers, not vectors inside the workspace, which matters
// on small models where the bookkeeping costs as much as the arithmetic.
template <class Input, class Dim>
struct Stepper {
    const Model& model;
    const Input& input;
    const SolverOptions& options;
    SolverWorkspace& ws;
    Dim n;  // std::size_t, or a compile-time constant for small models

    double* x;      // the state, advanced in place
    double* entry;  // the state a step started from, for its retries
    double* f0;     // the predictor's slope, where there is no opening code
    double* u;      // the inputs of the attempt's midpoint
    double* m;      // the iteration matrix, factorised in place
    std::size_t* pivots;
    // The iterate, the midpoint, the derivative there, the residual and the
    // Jacobian: ws.newton, laid out as the opening's outputs, so that the
    // opening writes them where the iteration reads them.
    double* xn;
    double* xm;
    double* fm;
    double* r;
    double* jac;
    // The predictor, first residual and first Jacobian as one piece of
    // machine code, or null. (The Newton iterations run here, inlined: as
    // pieces of machine code of their own they cost one run more than they
    // save, their pivoting and convergence maxima being selects where this
    // code branches; lanes gain from them, see lockstep.cpp.)
    const CompiledGroup* opening;
    // The derivative at the attempt's midpoint inputs (made once: built at
    // every attempt, it costs small models a stalled load).
    ModelRhs<Input, FixedFractions<MidpointMethod>> f;

    Stepper(const Model& model, std::span<double> state, const Input& input,
            const SolverOptions& options, SolverWorkspace& ws, Dim n)
        : model(model), input(input), options(options), ws(ws), n(n), x(state.data()),
          entry(ws.entry.data()), f0(ws.f0.data()), u(ws.u.data()), m(ws.iter.data()),
          pivots(ws.pivots.data()), xn(ws.newton.data()), xm(xn + n), fm(xn + 2 * n),
          r(xn + 3 * n), jac(xn + 4 * n), opening(opening_code(model, input, ws)),
          f{model, ws.eval, input, {}, std::span<double>(u, static_cast<std::size_t>(model.n_inputs()))} {}

    // The opening in machine code reads the rows of the simulation's
    // interval, which only the simulation's inputs have.
    static const CompiledGroup* opening_code(const Model& model, const Input& input,
                                             SolverWorkspace& ws) {
        if constexpr (std::is_same_v<Input, IntervalInputs>) {
            return step_code<MidpointMethod>(model, input.source(), ws.eval);
        } else {
            return nullptr;
        }
    }

    Why attempt(double t, double dt, Outcome& failure) const;
    void accept(double t, double dt) const;
    // False when the run was stopped half way.
    bool jacobian(double tm, bool from_opening) const;
    // True (for large systems) when the run is to stop now.
    bool stop_between_columns() const { return n >= kLongPieceStates && ws.checkpoint.stop(); }
    void open(double t, double dt) const;
    Why step(double t, double dt, unsigned depth, Outcome& failure) const;
    // step, with the caller's error for a failure; the caller counts the
    // step on success. Inlined: in a simulation's loop a call per step and
    // the result passed through memory cost small models more than the step's
    // bookkeeping.
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    Result<void, SimError> step_or_error(double t, double dt, unsigned depth) const;
    // The two half steps after a failed attempt: rare, so kept out of line,
    // which lets the common path of step inline into the caller's loop.
#if defined(__GNUC__)
    __attribute__((noinline, cold))
#endif
    Why retry(double t, double dt, unsigned depth, Outcome& failure) const;
};

// Model::jacobian_into, with the finiteness check of the analytic matrix
// unrolled for small models and without the call when all is well. The
// differences start from fm, the derivative the Newton iteration has just
// evaluated at the same point, instead of evaluating it once more. With
// from_opening, the attempt's opening has already put the matrix in place
// (the analytic one, still to be checked, or the differences).
template <class Input, class Dim>
bool Stepper<Input, Dim>::jacobian(double tm, bool from_opening) const {
    const bool analytic = from_opening ? model.has_jacobian()
                                       : model.analytic_jacobian_at(ws.eval, xm, u, tm, jac);
    if (from_opening && !analytic) return true;
    if (analytic) {
        bool finite = true;
        for (std::size_t k = 0; k < n * n; ++k) finite = finite && std::isfinite(jac[k]);
        if (finite) return true;
    }
    auto stop = [this] { return stop_between_columns(); };
    return model.jacobian_differences_from(xm, u, tm, fm, jac, ws.eval, ws.differences.data(),
                                           Interruption(stop));
}

// The predictor, the first midpoint evaluation and residual, and the
// Jacobian of the first iteration, in one call of the model's machine code.
template <class Input, class Dim>
void Stepper<Input, Dim>::open(double t, double dt) const {
    double* su = ws.step_inputs.data();
    if constexpr (std::is_same_v<Input, IntervalInputs>) su[input.rows_of_interval(input.interval(), su)] = dt;
    opening->run(EvalArgs{x, su, model.param_values().data(), t}, xn, ws.eval.values.data());
    ws.stats.rhs_evals += MethodEntry<MidpointMethod>::kEvaluations;
}

template <class Input, class Dim>
Why Stepper<Input, Dim>::attempt(double t, double dt, Outcome& failure) const {
    using M = MidpointMethod;
    auto failed_with = [&](Why why, double res, std::uint64_t k) {
        failure = {why, t, res, k};
        return why;
    };
    SimStats& stats = ws.stats;

    // Every attempt, also the half steps of a retry, sees the inputs of the
    // middle of the caller's interval.
    f.inputs(0);
    const double half = 0.5 * dt;
    const double tm = t + half;

    // Small models compute everything up to the first convergence test in one
    // call (opening); the first iteration then finds its xm, fm, r and
    // Jacobian ready.
    if (opening != nullptr) {
        open(t, dt);
    } else {
        M::predict(f, n, x, tm, dt, f0, xn);
        M::residual(f, n, x, xn, tm, dt, xm, fm, r);
        stats.rhs_evals += 2;
    }
    double res = 0.0;
    double scale = 0.0;
    M::convergence(n, r, xn, res, scale);

    for (std::uint64_t k = 0;; ++k) {
        if (ws.checkpoint.stop()) [[unlikely]] return failed_with(Why::Cancelled, 0.0, k);
        switch (M::verdict(res, scale, options.newton_tol, k, options.max_newton)) {
            case M::Verdict::Iterate: break;
            case M::Verdict::Converged: accept(t, dt); return Why::None;
            case M::Verdict::InfiniteResidual: return failed_with(Why::InfiniteResidual, res, k);
            case M::Verdict::Exhausted: return failed_with(Why::NoConvergence, res, k);
        }
        if (M::fresh_factors(k)) {
            if (!jacobian(tm, k == 0 && opening != nullptr)) [[unlikely]]
                return failed_with(Why::Cancelled, 0.0, k);
            stats.jacobian_evals += 1;
            bool stopped = false;
            auto stop = [&] { return stopped = stop_between_columns(); };
            if (!M::factor(n, jac, half, m, pivots, stop))
                return stopped ? failed_with(Why::Cancelled, 0.0, k) : failed_with(Why::Singular, res, k);
        }
        M::iterate(f, n, x, tm, dt, m, pivots, xn, xm, fm, r, res, scale);
        stats.rhs_evals += 1;
        stats.newton_iterations += 1;
    }
}

// The converged iterate becomes the state.
template <class Input, class Dim>
void Stepper<Input, Dim>::accept(double t, double dt) const {
    if (options.accepted_attempts != nullptr) [[unlikely]] {
        std::vector<double>& log = *options.accepted_attempts;
        const std::size_t at = log.size();
        log.resize(at + 2 + 2 * n);
        double* record = log.data() + at;
        record[0] = t;
        record[1] = dt;
        for (std::size_t i = 0; i < n; ++i) record[2 + i] = x[i];
        for (std::size_t i = 0; i < n; ++i) record[2 + n + i] = xm[i];
    }
    for (std::size_t i = 0; i < n; ++i) x[i] = xn[i];
}

template <class Input, class Dim>
Why Stepper<Input, Dim>::step(double t, double dt, unsigned depth, Outcome& failure) const {
    // One entry copy is enough for all depths: a level reads it back only
    // before it recurses, and the second half step starts from the first
    // half's result, not from the entry state.
    for (std::size_t i = 0; i < n; ++i) entry[i] = x[i];

    const Why why = attempt(t, dt, failure);
    // A cancelled attempt is not retried.
    if (why == Why::None || why == Why::Cancelled || depth >= kMaxDepth) [[likely]]
        return why;
    return retry(t, dt, depth, failure);
}

template <class Input, class Dim>
Why Stepper<Input, Dim>::retry(double t, double dt, unsigned depth, Outcome& failure) const {
    for (std::size_t i = 0; i < n; ++i) x[i] = entry[i];
    ws.stats.rejected_steps += 1;
    const double half = 0.5 * dt;
    const double tm = t + half;
    const Why first = step(t, half, depth + 1, failure);
    if (first != Why::None) return first;
    return step(tm, half, depth + 1, failure);
}

// The caller's error for a failure that reached it (cold: built once per run).
SimError to_error(const Outcome& f, double newton_tol);

template <class Input, class Dim>
inline Result<void, SimError> Stepper<Input, Dim>::step_or_error(double t, double dt,
                                                          unsigned depth) const {
    Outcome failure;
    if (step(t, dt, depth, failure) == Why::None) [[likely]] return {};
    return fail(to_error(failure, options.newton_tol));
}

// One step from depth `depth` with a stepper of its own; the caller counts
// it on success.
template <class Input, class Dim>
inline Result<void, SimError> step(const Model& model, std::span<double> state, double t, double dt,
                                   const Input& input, const SolverOptions& options,
                                   SolverWorkspace& ws, unsigned depth, Dim n) {
    return Stepper<Input, Dim>(model, state, input, options, ws, n).step_or_error(t, dt, depth);
}

}  // namespace velmo::midpoint_detail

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
    // machine code, or null.
    const CompiledGroup* opening;
    // A Newton iteration with the factors at hand (solve, correction, the
    // residual at the new iterate and its convergence quantities) as one
    // piece of machine code, or null. The factorisation itself stays here:
    // its pivot search branches, where machine code would select (a fresh
    // iteration in machine code cost one run more than it saved; lanes gain
    // from it, see lockstep.cpp).
    const CompiledGroup* kept;
    // The opening and the first iteration with fresh factors as one piece
    // of machine code, where there is a kept iteration too, or null: nearly
    // every attempt takes that iteration, and the factorisation of a small
    // matrix costs less in machine code than the C++ around a second call.
    const CompiledGroup* first;
    // Where that piece reads its block (step_code.hpp): in the step's
    // inputs, after the rows and the step size. The factors and pivots are
    // made there; the iterate and residual are copied there before each call.
    double* block;
    // The derivative at the attempt's midpoint inputs (made once: built at
    // every attempt, it costs small models a stalled load).
    ModelRhs<Input, FixedFractions<MidpointMethod>> f;

    Stepper(const Model& model, std::span<double> state, const Input& input,
            const SolverOptions& options, SolverWorkspace& ws, Dim n)
        : model(model), input(input), options(options), ws(ws), n(n), x(state.data()),
          f0(ws.f0.data()), u(ws.u.data()), m(ws.iter.data()),
          pivots(ws.pivots.data()), xn(ws.newton.data()), xm(xn + n), fm(xn + 2 * n),
          r(xn + 3 * n), jac(xn + 4 * n), opening(opening_code(model, input, ws)),
          kept(opening != nullptr ? piece_code(model, input, ws, MidpointMethod::kKeptIteration) : nullptr),
          first(kept != nullptr ? piece_code(model, input, ws, MidpointMethod::kFirstIteration) : nullptr),
          block(ws.step_inputs.data() + step_block_at(input, model.n_inputs())),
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
    static const CompiledGroup* piece_code(const Model& model, const Input& input,
                                           SolverWorkspace& ws, std::size_t piece) {
        if constexpr (std::is_same_v<Input, IntervalInputs>) {
            return step_code<MidpointMethod>(model, input.source(), ws.eval, piece);
        } else {
            return nullptr;
        }
    }
    static std::size_t step_block_at(const Input& input, std::uint64_t n_inputs) {
        if constexpr (std::is_same_v<Input, IntervalInputs>) {
            return step_scalars_at(input.source(), static_cast<std::size_t>(n_inputs)) + 1;
        } else {
            return 0;
        }
    }

    Why attempt(double t, double dt, Outcome& failure) const;
    // Inlined: called once per step, where a call costs small models more
    // than the copy; the log of accepted attempts (for the sensitivities)
    // stays out of line.
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    void accept(double t, double dt) const;
#if defined(__GNUC__)
    __attribute__((noinline, cold))
#endif
    void log_accepted(double t, double dt) const;
    // False when the run was stopped half way. with_inputs() makes the
    // inputs of the attempt before the model is evaluated here.
    template <class MakeInputs>
    bool jacobian(double tm, bool from_opening, MakeInputs&& with_inputs) const;
    // True (for large systems) when the run is to stop now.
    bool stop_between_columns() const { return n >= kLongPieceStates && ws.checkpoint.stop(); }
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    void open(double t, double dt, const CompiledGroup& code) const;
    bool open_and_iterate(double t, double dt, Outcome& failure, Why& end, std::uint64_t& k,
                          double& res, double& scale) const;
    void factors_to_block() const;
    void pivots_to_block() const;
    void iterate_in_code(double t) const;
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
template <class MakeInputs>
bool Stepper<Input, Dim>::jacobian(double tm, bool from_opening, MakeInputs&& with_inputs) const {
    if (!from_opening) with_inputs();
    const bool analytic = from_opening ? model.has_jacobian()
                                       : model.analytic_jacobian_at(ws.eval, xm, u, tm, jac);
    if (from_opening && !analytic) return true;
    if (analytic) {
        bool finite = true;
        for (std::size_t k = 0; k < n * n; ++k) finite = finite && std::isfinite(jac[k]);
        if (finite) return true;
    }
    with_inputs();
    auto stop = [this] { return stop_between_columns(); };
    return model.jacobian_differences_from(xm, u, tm, fm, jac, ws.eval, ws.differences.data(),
                                           Interruption(stop));
}

// The predictor, the first midpoint evaluation and residual, and the
// Jacobian of the first iteration (code: the opening, or the opening with
// the first iteration), in one call of the model's machine code.
template <class Input, class Dim>
inline void Stepper<Input, Dim>::open(double t, double dt, const CompiledGroup& code) const {
    double* su = ws.step_inputs.data();
    if constexpr (std::is_same_v<Input, IntervalInputs>) su[input.rows_of_interval(input.interval(), su)] = dt;
    code.run(EvalArgs{x, su, model.param_values().data(), t}, xn, ws.eval.values.data());
}

// The opening and the first iteration in one call (first). Where the first
// test asks for the iteration, the call has made it, and the attempt goes
// on after it: k = 1, res and scale those of the new residual, the block at
// xn, its factors not yet where the kept iteration reads them. True where
// the attempt ends here (end: how), false where it goes on from k. k stays
// 0 where the call's iteration is not the one to take: the first test is
// passed, or an analytic Jacobian is not finite (the differences replace
// it); the attempt then starts over the ordinary way, as rare as these are.
// Everything is counted as the ordinary way counts it.
template <class Input, class Dim>
bool Stepper<Input, Dim>::open_and_iterate(double t, double dt, Outcome& failure, Why& end,
                                           std::uint64_t& k, double& res, double& scale) const {
    using M = MidpointMethod;
    open(t, dt, *first);
    const double* opened = xn + midpoint_block_len(n);  // res, scale, finiteness
    res = opened[0];
    scale = opened[1];
    const M::Verdict verdict = M::verdict(res, scale, options.newton_tol, 0, options.max_newton);
    if (verdict == M::Verdict::Converged || opened[2] != 0.0) [[unlikely]] return false;
    SimStats& stats = ws.stats;
    stats.rhs_evals += MethodEntry<M>::kEvaluations;
    auto ends = [&](Why why, double r) {
        failure = {why, t, r, 0};
        end = why;
        return true;
    };
    if (ws.checkpoint.stop()) [[unlikely]] return ends(Why::Cancelled, 0.0);
    if (verdict == M::Verdict::InfiniteResidual) return ends(Why::InfiniteResidual, res);
    if (verdict == M::Verdict::Exhausted) return ends(Why::NoConvergence, res);
    stats.jacobian_evals += 1;
    const std::size_t at = midpoint_block_res(n);
    if (xn[at + 2] == 0.0) return ends(Why::Singular, res);
    stats.rhs_evals += 1;
    stats.newton_iterations += 1;
    res = xn[at];
    scale = xn[at + 1];
    k = 1;
    return false;
}

// The first iteration's factors and pivots, from its block at xn to where
// the kept iteration reads them.
template <class Input, class Dim>
void Stepper<Input, Dim>::factors_to_block() const {
    for (std::size_t i = 0; i < n * n; ++i) block[4 * n + i] = xn[4 * n + i];
    const std::size_t p = midpoint_block_pivots(n);
    for (std::size_t i = 0; i < n; ++i) block[p + i] = xn[p + i];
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
    // middle of the caller's interval. Machine code computes them from the
    // interval's rows itself; they are made here only for what C++ evaluates.
    bool inputs_made = false;
    auto with_inputs = [&] {
        if (!inputs_made) f.inputs(0);
        inputs_made = true;
    };
    const double half = 0.5 * dt;
    const double tm = t + half;

    double res = 0.0;
    double scale = 0.0;
    std::uint64_t k = 0;
    // Whether the factors of the iteration are where the kept iteration
    // reads them (not so after the first iteration's piece). Set in the
    // branch below: as k == 0 here, GCC laid the 40-state chain's LU loop
    // out 9% slower.
    bool factors_in_block = true;
    if (first != nullptr) {
        Why end = Why::None;
        if (open_and_iterate(t, dt, failure, end, k, res, scale)) return end;
    }
    if (k == 0) {
        // Small models compute everything up to the first convergence test in one
        // call (opening); the first iteration then finds its xm, fm, r and
        // Jacobian ready.
        if (opening != nullptr) {
            open(t, dt, *opening);
            stats.rhs_evals += MethodEntry<M>::kEvaluations;
        } else {
            with_inputs();
            M::predict(f, n, x, tm, dt, f0, xn);
            M::residual(f, n, x, xn, tm, dt, xm, fm, r);
            stats.rhs_evals += 2;
        }
        M::convergence(n, r, xn, res, scale);
    } else {
        factors_in_block = false;
    }

    // With the iteration in machine code the factors are made where it reads them.
    double* const factors = kept != nullptr ? block + 4 * n : m;
    for (;; ++k) {
        if (ws.checkpoint.stop()) [[unlikely]] return failed_with(Why::Cancelled, 0.0, k);
        switch (M::verdict(res, scale, options.newton_tol, k, options.max_newton)) {
            case M::Verdict::Iterate: break;
            case M::Verdict::Converged: accept(t, dt); return Why::None;
            case M::Verdict::InfiniteResidual: return failed_with(Why::InfiniteResidual, res, k);
            case M::Verdict::Exhausted: return failed_with(Why::NoConvergence, res, k);
        }
        if (M::fresh_factors(k)) {
            if (!jacobian(tm, k == 0 && opening != nullptr, with_inputs)) [[unlikely]] return failed_with(Why::Cancelled, 0.0, k);
            stats.jacobian_evals += 1;
            bool stopped = false;
            auto stop = [&] { return stopped = stop_between_columns(); };
            if (!M::factor(n, jac, half, factors, pivots, stop))
                return stopped ? failed_with(Why::Cancelled, 0.0, k) : failed_with(Why::Singular, res, k);
            if (kept != nullptr) pivots_to_block();
        }
        if (kept != nullptr) {
            if (!factors_in_block) {
                factors_to_block();
                factors_in_block = true;
            }
            iterate_in_code(t);
            res = xn[midpoint_block_res(n)];
            scale = xn[midpoint_block_res(n) + 1];
        } else {
            with_inputs();
            M::iterate(f, n, x, tm, dt, m, pivots, xn, xm, fm, r, res, scale);
        }
        stats.rhs_evals += 1;
        stats.newton_iterations += 1;
    }
}

// The pivot rows as the iteration's machine code reads them: values.
template <class Input, class Dim>
void Stepper<Input, Dim>::pivots_to_block() const {
    double* to = block + midpoint_block_pivots(n);
    // Through a signed integer: one instruction, where an unsigned one
    // takes a branch (a row index is far below 2^63).
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<double>(static_cast<std::int64_t>(pivots[i]));
}

// MidpointMethod::iterate in one call of the model's machine code: it reads
// the iterate and residual (copied into the block) with the factors and
// pivots (already there), and writes the new block where the opening does.
template <class Input, class Dim>
void Stepper<Input, Dim>::iterate_in_code(double t) const {
    for (std::size_t i = 0; i < n; ++i) block[i] = xn[i];
    for (std::size_t i = 0; i < n; ++i) block[3 * n + i] = r[i];
    kept->run(EvalArgs{x, ws.step_inputs.data(), model.param_values().data(), t}, xn,
              ws.eval.values.data());
}

// The converged iterate becomes the state.
template <class Input, class Dim>
inline void Stepper<Input, Dim>::accept(double t, double dt) const {
    if (options.accepted_attempts != nullptr) [[unlikely]] log_accepted(t, dt);
    for (std::size_t i = 0; i < n; ++i) x[i] = xn[i];
}

template <class Input, class Dim>
void Stepper<Input, Dim>::log_accepted(double t, double dt) const {
    std::vector<double>& log = *options.accepted_attempts;
    const std::size_t at = log.size();
    log.resize(at + 2 + 2 * n);
    double* record = log.data() + at;
    record[0] = t;
    record[1] = dt;
    for (std::size_t i = 0; i < n; ++i) record[2 + i] = x[i];
    for (std::size_t i = 0; i < n; ++i) record[2 + n + i] = xm[i];
}

template <class Input, class Dim>
Why Stepper<Input, Dim>::step(double t, double dt, unsigned depth, Outcome& failure) const {
    // A failed attempt leaves the state as it found it (only accept writes
    // it), so a retry starts from the state as it is: nothing to save.
    const Why why = attempt(t, dt, failure);
    // A cancelled attempt is not retried.
    if (why == Why::None || why == Why::Cancelled || depth >= kMaxDepth) [[likely]]
        return why;
    return retry(t, dt, depth, failure);
}

template <class Input, class Dim>
Why Stepper<Input, Dim>::retry(double t, double dt, unsigned depth, Outcome& failure) const {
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

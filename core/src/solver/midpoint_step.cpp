// Scalar loops: the vectors they read were just stored one value at a time
// (by the model's code), and a vector load of such values stalls until the
// stores retire, which costs small models more than it saves large ones.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize")
#endif

#include <cstddef>
#include <string>

#include "common/messages.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/midpoint_stepper.hpp"
#include "solver/number_format.hpp"
#include "solver/small_dim.hpp"
#include "solver/steps.hpp"

namespace velmo {

namespace midpoint_detail {

SimError to_error(const Outcome& f, double newton_tol) {
    switch (f.why) {
        case Why::InfiniteResidual:
            return SimError::non_finite(messages::kTheNewtonResidual, f.t);
        case Why::Singular:
            return SimError::no_convergence(f.t, messages::kSingularIteration);
        case Why::Cancelled:
            return SimError::cancelled();
        case Why::NoConvergence:
        case Why::None:
            break;
    }
    return SimError::no_convergence(f.t, messages::fill(messages::kNewtonStalled,
                                                        format_exponent(f.res, 3), f.k,
                                                        format_exponent(newton_tol, 1)));
}

}  // namespace midpoint_detail

namespace {

template <class Input>
Result<void, SimError> run_step(const Model& model, std::span<double> state, double t, double dt,
                                const Input& input, const SolverOptions& options,
                                SolverWorkspace& ws, unsigned depth) {
    return with_small_dim(static_cast<std::size_t>(model.n_states()), [&](auto n) {
        return midpoint_detail::step(model, state, t, dt, input, options, ws, depth, n);
    });
}

}  // namespace

Result<void, SimError> midpoint_step(const Model& model, std::span<double> state, double t,
                                     double dt, const InputFn& input, const SolverOptions& options,
                                     SolverWorkspace& ws, unsigned depth) {
    return run_step(model, state, t, dt, input, options, ws, depth);
}

Result<void, SimError> midpoint_step(const Model& model, std::span<double> state, double t,
                                     double dt, const IntervalInputs& input,
                                     const SolverOptions& options, SolverWorkspace& ws,
                                     unsigned depth) {
    return run_step(model, state, t, dt, input, options, ws, depth);
}

}  // namespace velmo

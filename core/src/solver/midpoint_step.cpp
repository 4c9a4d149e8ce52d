/*
 * Compiles the midpoint stepper for InputFn callers with a run-time dimension, and turns the
 * Outcome of a failed attempt into the error the caller sees.
 */
#include <cstddef>
#include <string>

#include "common/messages.hpp"
#include "solver/midpoint_stepper.hpp"
#include "solver/number_format.hpp"
#include "solver/steps.hpp"

namespace velmo {

namespace midpoint_detail {

// The time reported is the start of the attempt that failed, not of the caller's step: from t = 0
// with dt = 1, a failure in the second half gives 0.5 or later.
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

Result<void, SimError> midpoint_step(const Model& model, std::span<double> state, double t,
                                     double dt, const InputFn& input, const SolverOptions& options,
                                     SolverWorkspace& ws, unsigned depth) {
    // On failure the state may already hold the accepted first half of a retried step, since each
    // accepted attempt writes it.
    return midpoint_detail::step(model, state, t, dt, input, options, ws, depth,
                                 static_cast<std::size_t>(model.n_states()));
}

}  // namespace velmo

/*
 * Advances the state in place over one interval with a method chosen at run time: with_method
 * turns the code into a step type, and the constexpr branches leave only that type's driver in
 * each instantiation.
 */
#include <type_traits>

#include "solver/explicit_step.hpp"
#include "solver/steps.hpp"

namespace velmo {

Result<void, SimError> method_step(SolverMethod method, const Model& model,
                                   std::span<double> state, double t, double dt,
                                   const InputFn& input, const SolverOptions& options,
                                   SolverWorkspace& ws) {
    return with_method(method, [&](auto m) -> Result<void, SimError> {
        using M = decltype(m);
        if constexpr (ExplicitMethod<M>) {
            // An explicit step reports no failure, so this branch succeeds whatever values the
            // state ends with.
            explicit_step<M>(model, state.data(), t, dt, input, ws);
            return {};
        } else if constexpr (std::is_same_v<M, Rk45Method>) {
            double carried_step = 0.0;  // the first trial step is the whole interval
            return rk45_integrate(model, state, t, t + dt, input, options, carried_step, ws);
        } else if constexpr (std::is_same_v<M, MidpointMethod>) {
            // Depth 0 allows every halving: with kMaxDepth = 6 a failing interval is retried in
            // pieces down to dt / 64.
            return midpoint_step(model, state, t, dt, input, options, ws, 0);
        } else {
            static_assert(sizeof(M) == 0, "a method with a driver of its own is stepped here");
        }
    });
}

}  // namespace velmo

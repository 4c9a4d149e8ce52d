// Adaptive Dormand-Prince 5(4) integration across one output interval, for
// the callers that step one interval at a time (see rk45_interval.hpp).

#include <cstddef>
#include <span>
#include <type_traits>

#include "solver/interval_inputs.hpp"
#include "solver/rk45_interval.hpp"
#include "solver/step_code.hpp"
#include "solver/steps.hpp"

namespace velmo {
namespace {

// Whole attempts as machine code where the model has them for the
// simulation's inputs, stage by stage otherwise.
template <class Input>
Result<void, SimError> integrate(const Model& model, std::span<double> state, double t0,
                                 double t1, const Input& input, const SolverOptions& options,
                                 double& carried_step, SolverWorkspace& ws) {
    // `state` must hold at least n values: only its pointer goes on, and each accepted attempt
    // overwrites x[0] to x[n - 1].
    const std::size_t n = static_cast<std::size_t>(model.n_states());
    // Decided at compile time, so an InputFn needs neither source() nor interval().
    if constexpr (std::is_same_v<Input, IntervalInputs>) {
        // A null result falls through to the stage-by-stage attempt below.
        if (const CompiledGroup* code = step_code<Rk45Method>(model, input.source(), ws.eval)) {
            Rk45CodeAttempt attempt(*code, model, options, ws);
            // The interval number selects the rows that begin_interval has the machine code read.
            return rk45_interval(attempt, input, input.interval(), n, state.data(), t0, t1, options,
                                 carried_step, ws.checkpoint, ws.stats);
        }
    }
    Rk45StageAttempt<Input> attempt(model, input, options, ws);
    // The 0 has no effect: Rk45StageAttempt ignores the interval number and asks `input` itself
    // for its values.
    return rk45_interval(attempt, input, 0, n, state.data(), t0, t1, options, carried_step, ws.checkpoint,
                         ws.stats);
}

}  // namespace

// Over [0, 1], a carried_step of 0 makes the first attempt with h = 1, and 0.25 with h = 0.25. On
// failure carried_step keeps its old value, while `state` stays at the last accepted substep.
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

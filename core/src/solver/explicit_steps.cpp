/*
 * Both steps forward to the generic explicit_step with inputs behind an InputFn; state advances in
 * place, while ws supplies the scratch vectors and collects the evaluation count.
 */
#include "solver/explicit_step.hpp"
#include "solver/steps.hpp"

namespace velmo {

void euler_step(const Model& model, std::span<double> state, double t, double dt,
                const InputFn& input, SolverWorkspace& ws) {
    explicit_step<EulerMethod>(model, state.data(), t, dt, input, ws);
}

void rk4_step(const Model& model, std::span<double> state, double t, double dt,
              const InputFn& input, SolverWorkspace& ws) {
    explicit_step<Rk4Method>(model, state.data(), t, dt, input, ws);
}

}  // namespace velmo

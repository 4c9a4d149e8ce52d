#pragma once
// The step methods. Each advances `state` (n_states values) in place.

#include <span>

#include "common/result.hpp"
#include "model/model.hpp"
#include "solver/sim_error.hpp"
#include "solver/solver_types.hpp"

namespace velmo {

class IntervalInputs;

// Each step exists for any input callable (InputFn); the adaptive one also,
// without the indirect call, for the simulation driver's IntervalInputs.

// Explicit Euler; cannot fail. The caller counts the step.
void euler_step(const Model& model, std::span<double> state, double t, double dt,
                const InputFn& input, SolverWorkspace& ws);

// Classical fourth-order Runge-Kutta; cannot fail. The caller counts the step.
void rk4_step(const Model& model, std::span<double> state, double t, double dt,
              const InputFn& input, SolverWorkspace& ws);

// Implicit midpoint rule solved by simplified Newton, retried as two half steps
// down to depth 6. Callers pass depth 0 and count the step on success.
Result<void, SimError> midpoint_step(const Model& model, std::span<double> state, double t,
                                     double dt, const InputFn& input, const SolverOptions& options,
                                     SolverWorkspace& ws, unsigned depth = 0);

// Adaptive Dormand-Prince 5(4) across [t0, t1]; counts its own accepted substeps.
// carried_step: 0 for none; receives the step proposed for the next interval.
Result<void, SimError> rk45_integrate(const Model& model, std::span<double> state, double t0,
                                      double t1, const InputFn& input,
                                      const SolverOptions& options, double& carried_step,
                                      SolverWorkspace& ws);
Result<void, SimError> rk45_integrate(const Model& model, std::span<double> state, double t0,
                                      double t1, const IntervalInputs& input,
                                      const SolverOptions& options, double& carried_step,
                                      SolverWorkspace& ws);

// One step of any method from t by dt, for callers that take the method as
// a value (the module's Model.step): the explicit methods' step, rk45 across
// [t, t + dt] starting from one trial step of dt, midpoint with its retries.
Result<void, SimError> method_step(SolverMethod method, const Model& model,
                                   std::span<double> state, double t, double dt,
                                   const InputFn& input, const SolverOptions& options,
                                   SolverWorkspace& ws);

}  // namespace velmo

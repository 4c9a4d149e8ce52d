#pragma once
// A fixed-step explicit method's step on doubles, stage by stage: the
// method's generic step with the model's evaluations.

#include <cstddef>
#include <span>

#include "model/model.hpp"
#include "solver/method_dispatch.hpp"
#include "solver/model_rhs.hpp"
#include "solver/solver_types.hpp"

namespace velmo {

template <ExplicitMethod M, class Input>
void explicit_step(const Model& model, double* x, double t, double dt, const Input& input,
                   SolverWorkspace& ws) {
    auto f = model_rhs(model, ws.eval, input, FixedFractions<M>{}, std::span<double>(ws.u));
    M::step(f, static_cast<std::size_t>(model.n_states()), x, t, dt, ws.stages.data());
    ws.stats.rhs_evals += MethodEntry<M>::kEvaluations;
}

}  // namespace velmo

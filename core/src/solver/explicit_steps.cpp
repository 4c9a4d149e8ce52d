// The stage loops stay scalar: a vector load of two derivatives that were
// just stored one by one cannot be forwarded from the stores and stalls,
// which costs small models more than the vector arithmetic saves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize")
#endif

#include <cstddef>

#include "solver/interval_inputs.hpp"
#include "solver/small_dim.hpp"
#include "solver/explicit_stages.hpp"
#include "solver/steps.hpp"

namespace velmo {

void euler_step(const Model& model, std::span<double> state, double t, double dt,
                const InputFn& input, SolverWorkspace& ws) {
    with_small_dim(static_cast<std::size_t>(model.n_states()),
                   [&](auto n) { step_detail::euler(model, state, t, dt, input, ws, n); });
}

void euler_step(const Model& model, std::span<double> state, double t, double dt,
                const IntervalInputs& input, SolverWorkspace& ws) {
    with_small_dim(static_cast<std::size_t>(model.n_states()),
                   [&](auto n) { step_detail::euler(model, state, t, dt, input, ws, n); });
}

void rk4_step(const Model& model, std::span<double> state, double t, double dt,
              const InputFn& input, SolverWorkspace& ws) {
    with_small_dim(static_cast<std::size_t>(model.n_states()),
                   [&](auto n) { step_detail::rk4(model, state, t, dt, input, ws, n); });
}

void rk4_step(const Model& model, std::span<double> state, double t, double dt,
              const IntervalInputs& input, SolverWorkspace& ws) {
    with_small_dim(static_cast<std::size_t>(model.n_states()),
                   [&](auto n) { step_detail::rk4(model, state, t, dt, input, ws, n); });
}

}  // namespace velmo

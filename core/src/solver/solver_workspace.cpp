#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "solver/solver_types.hpp"

namespace velmo {

namespace {

std::size_t to_size(std::uint64_t n) { return static_cast<std::size_t>(n); }

}  // namespace

// Every buffer gets its final size here, so that no step ever grows one.
SolverWorkspace::SolverWorkspace(const Model& model)
    : SolverWorkspace(model, {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45,
                              SolverMethod::Midpoint}) {}

SolverWorkspace::SolverWorkspace(const Model& model, SolverMethod method)
    : SolverWorkspace(model, {method}) {}

// Only the buffers of the methods that will run are sized: the midpoint
// matrices alone are 2 * n_states^2 doubles, which an explicit run of a large
// model must not pay for (per run, in a batch).
SolverWorkspace::SolverWorkspace(const Model& model, std::initializer_list<SolverMethod> methods)
    : eval(model.new_workspace()),
      u(std::max<std::size_t>(to_size(model.n_inputs()), 1), 0.0),
      outputs(model.output_programs().size(), 0.0),
      recorded(2 + model.output_programs().size(), 0.0) {
    const std::size_t n = to_size(model.n_states());
    const std::size_t n_inputs = to_size(model.n_inputs());
    // The inputs of a step in machine code, for the largest step that may run.
    auto make_room_for = [&](StepKind kind) {
        step_inputs.resize(std::max(step_inputs.size(), step_inputs_len(n_inputs, kind)));
    };
    for (SolverMethod m : methods) {
        switch (m) {
            case SolverMethod::Euler:
                k1.assign(n, 0.0);
                make_room_for(StepKind::Euler);
                break;
            case SolverMethod::Rk4:
                for (auto* v : {&k1, &k2, &k3, &k4, &y}) v->assign(n, 0.0);
                make_room_for(StepKind::Rk4);
                break;
            case SolverMethod::Rk45:
                y.assign(n, 0.0);
                make_room_for(StepKind::Rk45Attempt);
                stages.assign(7 * n, 0.0);
                x_new.assign(n, 0.0);
                break;
            case SolverMethod::Midpoint:
                for (auto* v : {&entry, &f0}) v->assign(n, 0.0);
                newton.assign(4 * n + n * n, 0.0);
                pivots.assign(n, 0);
                iter.assign(n * n, 0.0);
                differences.assign(2 * n, 0.0);
                make_room_for(StepKind::MidpointOpening);
                break;
        }
    }
}

}  // namespace velmo

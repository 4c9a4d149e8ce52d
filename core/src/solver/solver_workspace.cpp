#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "solver/solver_types.hpp"
#include "solver/step_code.hpp"

namespace velmo {

namespace {

std::size_t to_size(std::uint64_t n) { return static_cast<std::size_t>(n); }

void grow_to(std::vector<double>& v, std::size_t len) {
    if (v.size() < len) v.assign(len, 0.0);
}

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
    for (SolverMethod m : methods) {
        with_method(m, [&](auto method) {
            using M = decltype(method);
            grow_to(step_inputs, step_inputs_len<M>(n_inputs));
            if constexpr (requires { M::kWorkVectors; }) grow_to(stages, M::kWorkVectors * n);
        });
        switch (m) {
            case SolverMethod::Euler:
            case SolverMethod::Rk4: grow_to(step_outputs, n); break;
            case SolverMethod::Rk45: grow_to(step_outputs, std::max(2 * n, n + 1)); break;
            case SolverMethod::Midpoint:
                for (auto* v : {&entry, &f0}) v->assign(n, 0.0);
                newton.assign(4 * n + n * n, 0.0);
                pivots.assign(n, 0);
                iter.assign(n * n, 0.0);
                differences.assign(2 * n, 0.0);
                break;
        }
    }
}

}  // namespace velmo

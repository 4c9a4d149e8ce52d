#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>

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
SolverWorkspace::SolverWorkspace(const Model& model) : SolverWorkspace(model, kSolverMethods) {}

SolverWorkspace::SolverWorkspace(const Model& model, SolverMethod method)
    : SolverWorkspace(model, std::span<const SolverMethod>(&method, 1)) {}

// Only the buffers of the methods that will run are sized: the midpoint
// matrices alone are 2 * n_states^2 doubles, which an explicit run of a large
// model must not pay for (per run, in a batch).
SolverWorkspace::SolverWorkspace(const Model& model, std::span<const SolverMethod> methods)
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
            if constexpr (ExplicitMethod<M>) {
                grow_to(step_outputs, n);  // the new state
            } else if constexpr (std::is_same_v<M, Rk45Method>) {
                grow_to(step_outputs, std::max(2 * n, n + 1));
            } else if constexpr (std::is_same_v<M, MidpointMethod>) {
                f0.assign(n, 0.0);
                newton.assign(4 * n + n * n, 0.0);
                // Models small enough for the iterations in machine code
                // pass them the whole block (step_code.hpp), after the
                // rows and the step size, and get it back.
                if (n <= kMaxMidpointPieceStates) {
                    newton.assign(midpoint_first_len(n), 0.0);
                    grow_to(step_inputs, step_inputs_len<M>(n_inputs) + midpoint_block_len(n));
                }
                pivots.assign(n, 0);
                iter.assign(n * n, 0.0);
                differences.assign(2 * n, 0.0);
            } else {
                static_assert(sizeof(M) == 0, "a method with a driver of its own sizes its buffers here");
            }
        });
    }
}

}  // namespace velmo

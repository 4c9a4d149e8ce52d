#pragma once
// Exact sensitivities of a trajectory: the derivatives of the states (and of
// the named outputs) at every grid point with respect to the parameters
// and/or the initial state.
//
// For euler and rk4 they are the derivatives of the discrete map, step by
// step: the method's own generic step run on Tangent values (tangent.hpp),
// so that the tangent of the new state is the derivative of exactly the
// operations that give it. With S_k the n x d matrix of the states'
// tangents at grid point k, the step's graph maps (x_k, S_k) to
// (x_{k+1}, S_{k+1}); S_0 is 0 for parameters and the identity for the
// initial state. The step size is held: grids are not differentiated.
// Large right-hand sides take the same step stage by stage over (x, S)
// instead, with the tangent graph of the right-hand side; rk45 differentiates
// each accepted attempt likewise, midpoint each converged (sub)step by the
// implicit function theorem. Euler, rk4 and rk45 make their run in the same
// pass (the values are the step's own operations, so "x" has simulate's
// bits); midpoint runs simulate first.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/recycled_blocks.hpp"
#include "common/result.hpp"
#include "expr/graph.hpp"
#include "expr/tangent_graph.hpp"
#include "model/model.hpp"
#include "solver/sim_error.hpp"
#include "solver/simulate.hpp"
#include "solver/solver_types.hpp"

namespace velmo {

// What the derivatives are taken with respect to.
enum class SensitivityWrt : std::uint8_t { Params, InitialState, Both };

// "params", "x0" or "both"; an unknown name fails with its message.
Result<SensitivityWrt, SimError> parse_sensitivity_wrt(std::string_view name);

struct SensitivityResult {
    SimResult sim;  // what simulate returns for the same arguments
    // The directions: the n_params parameters first (when covered), then the
    // n_states initial states (when covered).
    std::size_t directions = 0;
    // Recycled as simulate's results are: a fit's calls ask for blocks of one size.
    ResultVector dx;        // len(t) x n_states x directions
    ResultVector doutputs;  // len(t) x outputs x directions; empty when outputs are not recorded
};

Result<SensitivityResult, SimError> simulate_sensitivities(const Model& model,
                                                           std::span<const double> x0,
                                                           std::span<const double> t,
                                                           const InputSeries& inputs,
                                                           SolverMethod method,
                                                           const SolverOptions& options,
                                                           SensitivityWrt wrt);

// The graph of one step of euler or rk4 with tangents. It reads in u the
// inputs of each stage that selects its own (the method's kInputAt, n_inputs
// values each, as the driver computes them), then the step size; besides the
// states, the seed block: x[n + i*d + j] is the tangent of state i in direction j. Its
// results are the new state, then the new tangents, n x d row-major.
// Directions move the parameter they name; their other fields are unused
// (the states' tangents are always the seeds).
Graph explicit_tangent_step_graph(SolverMethod method, const Graph& rhs, const SlotLayout& layout,
                                  std::span<const Direction> directions);

}  // namespace velmo

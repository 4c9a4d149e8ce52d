#pragma once
// Simulation over a time grid, and many simulations in parallel.

#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "model/model.hpp"
#include "solver/sim_error.hpp"
#include "solver/solver_types.hpp"

namespace velmo {

struct InputSeries {
    // One row of n_inputs values per grid point, row-major; absent means zero inputs.
    std::optional<std::span<const double>> rows;
    InputInterp interp = InputInterp::Hold;
};

struct SimResult {
    std::vector<double> t;               // N
    std::vector<double> x;               // N * n_states
    std::vector<double> u;               // N * n_inputs
    std::vector<double> energy;          // N, or empty when not recorded
    std::vector<double> supplied_power;  // N, or empty when not recorded
    std::vector<double> outputs;         // N * outputs, or empty when not recorded
    SimStats stats;
    SolverMethod method = SolverMethod::Midpoint;
};

Result<SimResult, SimError> simulate(const Model& model, std::span<const double> x0,
                                     std::span<const double> t, const InputSeries& inputs,
                                     SolverMethod method, const SolverOptions& options);

// Where a run that only needs its states and energies records them: row i of
// x (n_states values) and energy[i] for grid point i; energy may be empty.
struct Trajectory {
    std::span<double> x;       // len(t) * n_states
    std::span<double> energy;  // len(t), or empty
};

// The same integration as simulate, recording only states and (when the
// Trajectory has room) energies straight into the caller's buffers.
Result<void, SimError> simulate_into(const Model& model, std::span<const double> x0,
                                     std::span<const double> t, const InputSeries& inputs,
                                     SolverMethod method, const SolverOptions& options,
                                     const Trajectory& out);

// The checks simulate makes before it integrates, in its order: the initial
// state's length, the grid, the input count.
Result<void, SimError> check_simulation_arguments(const Model& model, std::span<const double> x0,
                                                 std::span<const double> t,
                                                 const InputSeries& inputs);

// The failures a batch reports before any run integrates, in the order the
// runs would meet them: the number of parameter sets, then for run 0 its
// parameter count, initial state, grid and inputs, then for each later run its
// parameter count and initial state (grid and inputs are shared). A caller
// that sizes buffers for the whole batch checks first, so that a faulty batch
// of a million runs fails with its message rather than running out of memory.
Result<void, SimError> check_batch(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs);

// Runs one simulation per initial state on the process-wide pool; results in
// run order, or the first recorded error. params, when given, holds one
// parameter set per run.
Result<std::vector<SimResult>, SimError> simulate_batch(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs, SolverMethod method,
    const SolverOptions& options);

// The same batch, writing run i's states to x[i*len(t)*n_states ...] and its
// energies to energy[i*len(t) ...] instead of returning whole results: no
// per-run result vectors and nothing to gather afterwards. Both buffers must
// hold N*len(t)*n_states and N*len(t) values; on failure their contents are
// unspecified.
Result<void, SimError> simulate_batch_into(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs, SolverMethod method,
    const SolverOptions& options, std::span<double> x, std::span<double> energy);

}  // namespace velmo

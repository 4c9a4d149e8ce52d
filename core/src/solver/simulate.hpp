#pragma once
// Simulation over a time grid, and many simulations in parallel.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/recycled_blocks.hpp"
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
    // Memory of results is recycled from one result to the next of the same
    // size (see common/recycled_blocks.hpp).
    ResultVector t;               // N
    ResultVector x;               // N * n_states
    ResultVector u;               // N * n_inputs
    ResultVector energy;          // N, or empty when not recorded
    ResultVector supplied_power;  // N, or empty when not recorded
    ResultVector outputs;         // N * outputs, or empty when not recorded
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

// The checks simulate makes before it integrates, in its order: the length of
// the initial state, the grid, the number of input values (input_len, when
// inputs are given). Only sizes are needed, so a caller can check before it
// copies anything.
Result<void, SimError> check_simulation_arguments(const Model& model, std::size_t state_len,
                                                 std::span<const double> t,
                                                 std::optional<std::size_t> input_len);

// A batch whose initial states all have one length, as do its parameter sets.
struct BatchShape {
    std::size_t runs = 0;
    std::size_t state_len = 0;
    std::optional<std::size_t> parameter_sets;  // their count, when given
    std::size_t params_len = 0;
    std::optional<std::size_t> input_len;  // the number of input values, when given
};

// The failures a batch reports before any run integrates, in the order the
// runs meet them: the number of parameter sets; then, unless there are no
// runs, the parameter count, the initial state, the grid and the inputs. It
// needs only sizes, so a caller can check before it copies or allocates
// anything per run: a faulty batch of a million runs then fails with its
// message rather than running out of memory.
Result<void, SimError> check_batch_shape(const Model& model, const BatchShape& shape,
                                         std::span<const double> t);

// What a batch may do beyond its plain form, in which the first failure
// stops it.
struct BatchControl {
    // Every run is completed or fails on its own: a failure is recorded in
    // the report and the other runs go on. Only a cancellation (or running
    // out of memory) still stops the whole batch.
    bool runs_fail_alone = false;
    // At most this many threads integrate the batch's runs at once; 0: as
    // many as the pool has workers.
    std::size_t max_workers = 0;
    // Incremented as each run ends, successfully or not; read by whoever
    // reports progress. May be null.
    std::atomic<std::uint64_t>* runs_ended = nullptr;
};

// What a batch tells besides its outcome.
struct BatchReport {
    // The run whose error the batch failed with, when it failed with a run's error.
    std::optional<std::size_t> failed_run;
    // With runs_fail_alone: every failed run and its error, in run order.
    std::vector<std::pair<std::size_t, SimError>> run_failures;
};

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

// The same under `control`. A run that fails on its own leaves NaN in its
// rows of x and energy.
Result<void, SimError> simulate_batch_into(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs, SolverMethod method,
    const SolverOptions& options, std::span<double> x, std::span<double> energy,
    const BatchControl& control, BatchReport& report);

}  // namespace velmo

#pragma once
// Runs of one batch integrated W at a time in lockstep: the same grid and
// inputs, each lane with its own initial state and parameters, every step's
// arithmetic done for all lanes at once by the methods' generic steps
// instantiated with the lane type (common/lanes.hpp). Each lane computes the
// operations of the same run alone, so its rows are that run's bits.
//
// A lane whose path turns away from the common one (a failure of any kind)
// leaves lockstep: its rows are abandoned, and the caller reruns it alone,
// which gives it exactly the outcome of the run alone.

#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "model/model.hpp"
#include "solver/sim_error.hpp"
#include "solver/simulate.hpp"
#include "solver/solver_types.hpp"

namespace velmo {

struct LaneRun {
    std::span<const double> x0;      // n_states values
    std::span<const double> params;  // n_params values
    Trajectory out;
};

enum class LaneEnd : std::uint8_t { Done, Left };

// The number of runs a batch of `method` on `model` integrates together: 0
// when it integrates them one at a time. The rule is written in lockstep.cpp.
int lockstep_width(const Model& model, SolverMethod method);

// For tests and benchmarks: -1 chooses by the rule (the default, unless the
// environment variable VELMO_LOCKSTEP says "off", "2" or "4"), 0 turns
// lockstep off, 2 or 4 forces that width wherever the method has a lockstep
// driver.
void set_lockstep_width(int width);

// runs.size() runs (2 or 4, the width) together. The arguments must have
// passed check_simulation_arguments, and every lane's x0 and params have the
// model's sizes. ends[l] tells whether lane l finished (its rows written) or
// left lockstep. Fails only when cancelled.
Result<void, SimError> simulate_lanes(const Model& model, std::span<const LaneRun> runs,
                                      std::span<const double> t, const InputSeries& inputs,
                                      SolverMethod method, const SolverOptions& options,
                                      std::span<LaneEnd> ends);

// Lanes integrated in lockstep since the process started, and how many of
// them left it (for benchmarks).
struct LockstepCounts {
    std::uint64_t lanes = 0;
    std::uint64_t left = 0;
};
LockstepCounts lockstep_counts();

}  // namespace velmo

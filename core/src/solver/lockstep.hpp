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

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "model/model.hpp"
#include "solver/sim_error.hpp"
#include "solver/simulate.hpp"
#include "solver/solver_types.hpp"

namespace velmo {

struct LaneRun {
    std::size_t id = 0;              // the run's number in its batch
    std::span<const double> x0;      // n_states values
    std::span<const double> params;  // n_params values
    Trajectory out;
};

// Done: the run finished in lockstep, its rows written. Left: it left
// lockstep (or never entered it), its rows abandoned; the feed runs it alone.
enum class LaneEnd : std::uint8_t { Done, Left };

// Where lanes get their runs and report them. Every run handed out by next
// is reported to ended exactly once, unless the lanes stop early (a
// cancellation, or ended returning false).
class LaneFeed {
public:
    // Whether the runs' energies are recorded (their Trajectory's energy is
    // not empty): the same for every run.
    bool records_energy = true;

    // The next run for a free lane; false when none is left.
    virtual bool next(LaneRun& run) = 0;
    // Run `id` ended; false when the batch stops, and the lanes with it.
    virtual bool ended(std::size_t id, LaneEnd end) = 0;

protected:
    ~LaneFeed() = default;
};

// The number of runs a batch of `method` on `model` integrates together: 0
// when it integrates them one at a time. The rule is written in lockstep.cpp.
int lockstep_width(const Model& model, SolverMethod method);

// For tests and benchmarks: -1 chooses by the rule (the default, unless the
// environment variable VELMO_LOCKSTEP says "off", "2" or "4"), 0 turns
// lockstep off, 2 or 4 forces that width wherever the method has a lockstep
// driver.
void set_lockstep_width(int width);

// Integrates the feed's runs `width` (2 or 4) at a time until it has none
// left. A group starts when the feed gives it a run for every lane (fewer
// left: they are reported Left, to run alone). rk45 lanes then stand on
// intervals of their own, and a lane whose run ends takes the feed's next
// run at once, so that a long run does not hold its group's other lanes
// idle; the other methods' lanes share every interval, and a group ends
// with its runs. The arguments must have passed check_simulation_arguments,
// and every run's x0 and params have the model's sizes. Fails only when
// cancelled.
Result<void, SimError> simulate_lanes(const Model& model, LaneFeed& feed, int width,
                                      std::span<const double> t, const InputSeries& inputs,
                                      SolverMethod method, const SolverOptions& options);

// Lanes integrated in lockstep since the process started, and how many of
// them left it (for benchmarks).
struct LockstepCounts {
    std::uint64_t lanes = 0;
    std::uint64_t left = 0;
};
LockstepCounts lockstep_counts();

}  // namespace velmo

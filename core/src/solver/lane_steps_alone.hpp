#pragma once
// The midpoint steps that lanes of a lockstep group take alone (their
// attempt failed, see lockstep.cpp): each on the scalar stepper, with a
// model of its own parameters and a workspace of its own, made on its first
// such step and kept for the group's later ones.
//
// Out of line, in a file of the ordinary build: the lockstep drivers are
// also built for AVX2 (lockstep_avx2.cpp), and the functions of models and
// workspaces that they would compile there are shared with every other file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "model/model.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/solver_types.hpp"

namespace velmo {

class LaneStepsAlone {
public:
    static constexpr int kMaxLanes = 4;

    LaneStepsAlone();
    ~LaneStepsAlone();
    LaneStepsAlone(const LaneStepsAlone&) = delete;
    LaneStepsAlone& operator=(const LaneStepsAlone&) = delete;

    enum class Outcome : std::uint8_t { Stepped, Failed, Cancelled };

    // Lane `lane`'s midpoint step from t0 across dt as its run alone takes it
    // (the attempt, then its half steps): the lane's state is x[k * stride],
    // k < n_states, advanced in place unless the step failed or was
    // cancelled. params are the lane's parameter values; inputs are the
    // group's, on the step's interval.
    Outcome midpoint(int lane, const Model& model, std::span<const double> params, double* x,
                     std::size_t stride, double t0, double dt, const IntervalInputs& inputs,
                     const SolverOptions& options);

    // Whether lane `lane` has taken a step alone.
    bool took_one(int lane) const;

private:
    struct Own;
    std::unique_ptr<Own> own_[kMaxLanes];
};

}  // namespace velmo

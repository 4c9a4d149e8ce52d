/*
 * Takes one lane's midpoint step on the scalar stepper: the lane's values are gathered from the
 * strided array into a dense copy, stepped there, and scattered back only on success.
 */
#include "solver/lane_steps_alone.hpp"

#include <vector>

#include "solver/steps.hpp"

namespace velmo {

struct LaneStepsAlone::Own {
    // Declared first because members initialise in declaration order: work and state are built
    // from this member, after m has been moved from.
    Model model;
    SolverWorkspace work;
    std::vector<double> state;

    Own(Model m, const SolverOptions& options)
        : model(std::move(m)), work(model, SolverMethod::Midpoint),
          state(static_cast<std::size_t>(model.n_states())) {
        work.checkpoint = Checkpoint(options.cancel);
    }
};

LaneStepsAlone::LaneStepsAlone() = default;
LaneStepsAlone::~LaneStepsAlone() = default;

LaneStepsAlone::Outcome LaneStepsAlone::midpoint(int lane, const Model& model,
                                                 std::span<const double> params, double* x,
                                                 std::size_t stride, double t0, double dt,
                                                 const IntervalInputs& inputs,
                                                 const SolverOptions& options) {
    std::unique_ptr<Own>& own = own_[lane];
    // The parameters and the checkpoint's cancellation are fixed on the lane's first step; later
    // calls reuse both.
    if (!own) own = std::make_unique<Own>(model.with_param_values(params), options);
    std::vector<double>& state = own->state;
    // With stride 4, state[2] comes from x[8].
    for (std::size_t k = 0; k < state.size(); ++k) state[k] = x[k * stride];
    // The stepper reads the inputs through a callable of its own kind.
    IntervalInputs here = inputs;
    auto r = midpoint_step(own->model, state, t0, dt, InputFn(here), options, own->work);
    // Returning before the copy back leaves the lane's x as it was.
    if (!r.ok()) {
        return r.error().kind() == SimError::Kind::Cancelled ? Outcome::Cancelled : Outcome::Failed;
    }
    for (std::size_t k = 0; k < state.size(); ++k) x[k * stride] = state[k];
    return Outcome::Stepped;
}

bool LaneStepsAlone::took_one(int lane) const { return own_[lane] != nullptr; }

}  // namespace velmo

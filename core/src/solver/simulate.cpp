#include "solver/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include "solver/explicit_step.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/midpoint_stepper.hpp"
#include "solver/number_format.hpp"
#include "solver/step_code.hpp"
#include "solver/steps.hpp"

namespace velmo {

namespace {

bool all_finite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

bool all_finite(const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

std::optional<std::size_t> input_count(const InputSeries& inputs) {
    if (!inputs.rows) return std::nullopt;
    return inputs.rows->size();
}

// Only sizes are looked at (input_len: the number of input values given, if
// any), so callers can check before they copy anything.
Result<void, SimError> check_arguments(const Model& model, std::size_t state_len,
                                       std::span<const double> t,
                                       std::optional<std::size_t> input_len) {
    if (state_len != model.n_states()) {
        return fail(SimError::invalid_input("initial state has " + std::to_string(state_len) +
                                            " entries, the model has " +
                                            std::to_string(model.n_states()) + " states"));
    }
    if (t.size() < 2) return fail(SimError::invalid_input("the time grid needs at least two points"));
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (!(t[i - 1] < t[i])) {
            return fail(SimError::invalid_input(
                "the time grid must be strictly increasing (t[" + std::to_string(i) +
                "] = " + format_fixed(t[i]) + " after t[" + std::to_string(i - 1) +
                "] = " + format_fixed(t[i - 1]) + ")"));
        }
    }
    if (input_len) {
        const std::uint64_t n_inputs = model.n_inputs();
        const std::size_t len = *input_len;
        if (n_inputs == 0) {
            if (len != 0)
                return fail(SimError::invalid_input("the model has no inputs but inputs were given"));
        } else {
            const std::uint64_t n = t.size();
            if (len != n * n_inputs) {
                return fail(SimError::invalid_input(
                    "inputs must be len(t) x n_inputs = " + std::to_string(n) + " x " +
                    std::to_string(n_inputs) + " = " + std::to_string(n * n_inputs) +
                    " values, got " + std::to_string(len)));
            }
        }
    }
    return {};
}

// Where a run writes grid point i. Unset (null) parts are not recorded.
struct Recorder {
    const Model& model;
    const IntervalInputs& inputs;
    double* x;               // n_states per point
    double* u;               // n_inputs per point
    double* energy;          // one per point
    double* supplied_power;  // one per point
    double* outputs;         // n_outputs per point
    // The energy, the supplied power and the outputs in one call (see
    // Model::record_code), or null.
    const CompiledGroup* code;

    bool needs_inputs() const { return u != nullptr || supplied_power != nullptr || outputs != nullptr; }

    void operator()(std::size_t i, const double* state, double ti, SolverWorkspace& ws) const {
        const std::size_t n = static_cast<std::size_t>(model.n_states());
        const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
        double* ui = ws.u.data();
        if (needs_inputs()) inputs.at_point(i, ui);
        for (std::size_t j = 0; j < n; ++j) x[i * n + j] = state[j];
        if (u != nullptr) {
            for (std::size_t j = 0; j < n_inputs; ++j) u[i * n_inputs + j] = ui[j];
        }
        const std::size_t n_outputs = ws.outputs.size();
        if (code != nullptr) {
            double* rec = ws.recorded.data();
            code->run(EvalArgs{state, ui, model.param_values().data(), ti}, rec, ws.eval.values.data());
            energy[i] = rec[0];
            supplied_power[i] = rec[1];
            if (outputs != nullptr) {
                for (std::size_t j = 0; j < n_outputs; ++j) outputs[i * n_outputs + j] = rec[2 + j];
            }
            return;
        }
        const std::span<const double> xs(state, n);
        if (energy != nullptr) energy[i] = model.energy(xs, ws.eval);
        if (supplied_power != nullptr) {
            supplied_power[i] = model.supplied_power(xs, std::span<const double>(ui, n_inputs), ti, ws.eval);
        }
        if (outputs != nullptr) {
            model.outputs_at(ws.eval, state, ui, ti, ws.outputs.data());
            for (std::size_t j = 0; j < n_outputs; ++j) outputs[i * n_outputs + j] = ws.outputs[j];
        }
    }
};

// What every way of stepping shares: the model, the working state, the
// grid, the inputs of the current interval and the work area.
struct Run {
    const Model& model;
    double* x;
    std::size_t n;
    std::span<const double> t;
    IntervalInputs& inputs;
    const SolverOptions& options;
    SolverWorkspace& ws;
};

// Euler and rk4 on their machine code: one call per interval, with the
// inputs of its stages laid out as the code reads them (step_code.hpp).
template <ExplicitMethod M>
struct ExplicitInCode {
    const Run& run;
    const CompiledGroup& code;

    Result<void, SimError> advance(std::size_t k, double t0, double t1) const {
        const std::size_t n_inputs = static_cast<std::size_t>(run.model.n_inputs());
        double* su = run.ws.step_inputs.data();
        for (std::size_t i = 0; i < input_vectors<M>(); ++i) run.inputs.at(k, M::kInputAt[i], su + i * n_inputs);
        su[step_scalars_at<M>(n_inputs)] = t1 - t0;
        // The code reads x while it writes the new state.
        double* x_new = run.ws.step_outputs.data();
        code.run(EvalArgs{run.x, su, run.model.param_values().data(), t0}, x_new,
                 run.ws.eval.values.data());
        for (std::size_t i = 0; i < run.n; ++i) run.x[i] = x_new[i];
        run.ws.stats.rhs_evals += MethodEntry<M>::kEvaluations;
        run.ws.stats.steps += 1;
        return {};
    }
};

// Euler and rk4 stage by stage.
template <ExplicitMethod M>
struct ExplicitByStages {
    const Run& run;

    Result<void, SimError> advance(std::size_t, double t0, double t1) const {
        explicit_step<M>(run.model, run.x, t0, t1 - t0, run.inputs, run.ws);
        run.ws.stats.steps += 1;
        return {};
    }
};

struct Adaptive {
    const Run& run;
    double carried_step = 0.0;

    Result<void, SimError> advance(std::size_t, double t0, double t1) {
        return rk45_integrate(run.model, std::span<double>(run.x, run.n), t0, t1, run.inputs,
                              run.options, carried_step, run.ws);
    }
};

template <class Dim>
struct Implicit {
    midpoint_detail::Stepper<IntervalInputs, Dim> stepper;

    Result<void, SimError> advance(std::size_t, double t0, double t1) {
        auto r = stepper.step_or_error(t0, t1 - t0, 0);
        if (r) stepper.ws.stats.steps += 1;
        return r;
    }
};

// The one grid loop: steps every interval with `stepper`, checks the state
// and hands every grid point to `record`.
template <class Stepper>
Result<SimStats, SimError> run_grid(const Run& run, Stepper& stepper, const Recorder& record) {
    const std::size_t n_points = run.t.size();
    record(0, run.x, run.t[0], run.ws);
    for (std::size_t k = 0; k + 1 < n_points; ++k) {
        if (run.ws.checkpoint.stop()) [[unlikely]] return fail(SimError::cancelled());
        run.inputs.set_interval(k);
        const double t0 = run.t[k];
        const double t1 = run.t[k + 1];
        if (auto r = stepper.advance(k, t0, t1); !r) [[unlikely]] return fail(std::move(r).error());
        if (!all_finite(run.x, run.n)) [[unlikely]] return fail(SimError::non_finite("the state", t1));
        record(k + 1, run.x, t1, run.ws);
    }
    return run.ws.stats;
}

// The plan of a run: how each method steps (machine code for the whole step
// or stage by stage), then the one loop. The arguments must have passed
// check_arguments; `record` receives every grid point.
Result<SimStats, SimError> integrate(const Model& model, std::span<const double> x0,
                                     std::span<const double> t, const InputSeries& inputs,
                                     SolverMethod method, const SolverOptions& options,
                                     const Recorder& record, IntervalInputs& interp) {
    SolverWorkspace ws(model, method);
    ws.checkpoint = Checkpoint(options.cancel);
    std::vector<double> state(x0.begin(), x0.end());
    if (!all_finite(state)) return fail(SimError::non_finite("the state", t[0]));
    (void)inputs;
    const Run run{model, state.data(), state.size(), t, interp, options, ws};

    return with_method(method, [&](auto m) -> Result<SimStats, SimError> {
        using M = decltype(m);
        if constexpr (ExplicitMethod<M>) {
            if (const CompiledGroup* code = step_code<M>(model)) {
                ExplicitInCode<M> stepper{run, *code};
                return run_grid(run, stepper, record);
            }
            ExplicitByStages<M> stepper{run};
            return run_grid(run, stepper, record);
        } else if constexpr (std::is_same_v<M, Rk45Method>) {
            Adaptive stepper{run};
            return run_grid(run, stepper, record);
        } else {
            Implicit<std::size_t> stepper{{model, std::span<double>(state), interp, options, ws, state.size()}};
            return run_grid(run, stepper, record);
        }
    });
}

IntervalInputs interval_inputs(const Model& model, const InputSeries& inputs, std::size_t n_points) {
    const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
    // Rows of a model without inputs carry nothing; treating them as absent
    // keeps the interpolator from reading an empty array.
    const double* rows = inputs.rows && n_inputs > 0 ? inputs.rows->data() : nullptr;
    return IntervalInputs(rows, n_inputs, n_points, inputs.interp);
}

}  // namespace

Result<SimResult, SimError> simulate(const Model& model, std::span<const double> x0,
                                     std::span<const double> t, const InputSeries& inputs,
                                     SolverMethod method, const SolverOptions& options) {
    if (auto checked = check_arguments(model, x0.size(), t, input_count(inputs)); !checked)
        return fail(std::move(checked).error());

    const std::size_t n_points = t.size();
    const std::size_t n_states = static_cast<std::size_t>(model.n_states());
    const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
    const std::size_t n_outputs = model.output_programs().size();
    const bool record_outputs = options.record_outputs && n_outputs > 0;
    const bool record_energy = options.record_energy;

    SimResult result;
    // Unset until the sink below writes every row of every recorded
    // quantity; a failed run hands out nothing.
    result.t.assign(t.begin(), t.end());
    result.x.resize(n_points * n_states);
    result.u.resize(n_points * n_inputs);
    if (record_energy) {
        result.energy.resize(n_points);
        result.supplied_power.resize(n_points);
    }
    if (record_outputs) result.outputs.resize(n_points * n_outputs);

    IntervalInputs interp = interval_inputs(model, inputs, n_points);
    // Small models record a point in one call of machine code where they
    // record both energies and outputs, or energies only.
    const Recorder record{model,
                          interp,
                          result.x.data(),
                          result.u.data(),
                          record_energy ? result.energy.data() : nullptr,
                          record_energy ? result.supplied_power.data() : nullptr,
                          record_outputs ? result.outputs.data() : nullptr,
                          record_energy ? model.record_code(record_outputs) : nullptr};
    auto stats = integrate(model, x0, t, inputs, method, options, record, interp);
    if (!stats) return fail(std::move(stats).error());
    result.stats = stats.value();
    result.method = method;
    return result;
}

Result<void, SimError> simulate_into(const Model& model, std::span<const double> x0,
                                     std::span<const double> t, const InputSeries& inputs,
                                     SolverMethod method, const SolverOptions& options,
                                     const Trajectory& out) {
    if (auto checked = check_arguments(model, x0.size(), t, input_count(inputs)); !checked)
        return fail(std::move(checked).error());
    IntervalInputs interp = interval_inputs(model, inputs, t.size());
    // Only states and energies are kept: the inputs of a grid point are
    // interpolated by the step that starts there, not once more for the record.
    const Recorder record{model,   interp,  out.x.data(),
                          nullptr, out.energy.empty() ? nullptr : out.energy.data(),
                          nullptr, nullptr, nullptr};
    auto stats = integrate(model, x0, t, inputs, method, options, record, interp);
    if (!stats) return fail(std::move(stats).error());
    return {};
}

Result<void, SimError> check_simulation_arguments(const Model& model, std::size_t state_len,
                                                 std::span<const double> t,
                                                 std::optional<std::size_t> input_len) {
    return check_arguments(model, state_len, t, input_len);
}

}  // namespace velmo

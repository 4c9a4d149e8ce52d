#include "solver/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include "common/messages.hpp"
#include "solver/explicit_step.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/midpoint_stepper.hpp"
#include "solver/number_format.hpp"
#include "solver/rk45_interval.hpp"
#include "solver/small_dim.hpp"
#include "solver/step_code.hpp"
#include "solver/steps.hpp"

namespace velmo {

namespace {

bool all_finite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

template <class Dim>
bool all_finite(const double* v, Dim n) {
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
        return fail(SimError::invalid_input(
            messages::fill(messages::kInitialStateLength, state_len, model.n_states())));
    }
    if (t.size() < 2) return fail(SimError::invalid_input(messages::kGridTooShort));
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (!(t[i - 1] < t[i])) {
            return fail(SimError::invalid_input(
                messages::fill(messages::kGridNotIncreasing, i, format_fixed(t[i]), i - 1,
                               format_fixed(t[i - 1]))));
        }
    }
    if (input_len) {
        const std::uint64_t n_inputs = model.n_inputs();
        const std::size_t len = *input_len;
        if (n_inputs == 0) {
            if (len != 0)
                return fail(SimError::invalid_input(messages::kInputsWithoutInputs));
        } else {
            const std::uint64_t n = t.size();
            if (len != n * n_inputs) {
                return fail(SimError::invalid_input(
                    messages::fill(messages::kInputsShape, n, n_inputs, n * n_inputs, len)));
            }
        }
    }
    return {};
}

#if defined(__GNUC__)
#define VELMO_ALWAYS_INLINE __attribute__((always_inline))
#else
#define VELMO_ALWAYS_INLINE
#endif

// Where a run writes grid point i. Unset (null) parts are not recorded.
// The loop keeps a copy in locals: the model's machine code, opaque to the
// compiler, then forces no reloads of it.
struct Recorder {
    const Model* model;
    IntervalInputs inputs;
    double* x;               // n_states per point
    double* u;               // n_inputs per point
    double* energy;          // one per point
    double* supplied_power;  // one per point
    double* outputs;         // n_outputs per point
    // The energy, the supplied power and the outputs in one call (see
    // Model::record_code), or null.
    const CompiledGroup* code;
    std::size_t n_inputs = 0;
    std::size_t n_outputs = 0;

    // Whether a grid point's quantities read its inputs.
    bool needs_inputs() const { return code != nullptr || supplied_power != nullptr || outputs != nullptr; }

    // The inputs of every grid point depend on the rows alone: recorded in
    // one pass before the run, not one point at a time inside it.
    void record_inputs() const {
        if (u == nullptr) return;
        inputs.at_every_point(u);
    }

    // n: the number of states (a compile-time constant for small models).
    // Inlined into the loop, where a call per grid point costs small models
    // more than the copies themselves.
    template <class Dim>
    VELMO_ALWAYS_INLINE void operator()(std::size_t i, const double* state, Dim n, double ti,
                                        SolverWorkspace& ws) const {
        double* ui = ws.u.data();
        if (needs_inputs()) inputs.at_point(i, ui);
        // A stepper may have written the state in its row already.
        double* row = x + i * n;
        if (state != row) {
            for (std::size_t j = 0; j < n; ++j) row[j] = state[j];
        }
        if (code != nullptr) {
            double* rec = ws.recorded.data();
            code->run(EvalArgs{state, ui, model->param_values().data(), ti}, rec, ws.eval.values.data());
            energy[i] = rec[0];
            supplied_power[i] = rec[1];
            if (outputs != nullptr) {
                for (std::size_t j = 0; j < n_outputs; ++j) outputs[i * n_outputs + j] = rec[2 + j];
            }
            return;
        }
        if (energy != nullptr || outputs != nullptr) record_each(i, state, n, ti, ws);
    }

    // The quantities one by one, where there is no code for all of them.
    void record_each(std::size_t i, const double* state, std::size_t n, double ti,
                     SolverWorkspace& ws) const {
        const double* ui = ws.u.data();
        const std::span<const double> xs(state, n);
        if (energy != nullptr) energy[i] = model->energy(xs, ws.eval);
        if (supplied_power != nullptr) {
            supplied_power[i] = model->supplied_power(xs, std::span<const double>(ui, n_inputs), ti, ws.eval);
        }
        if (outputs != nullptr) {
            model->outputs_at(ws.eval, state, ui, ti, ws.outputs.data());
            for (std::size_t j = 0; j < n_outputs; ++j) outputs[i * n_outputs + j] = ws.outputs[j];
        }
    }
};

// What every way of stepping shares: the model, the working state (n
// values: a compile-time constant where the plan has one), the grid, the
// inputs of the current interval and the work area.
template <class Dim>
struct Run {
    const Model& model;
    double* x;
    Dim n;
    std::span<const double> t;
    IntervalInputs& inputs;
    const SolverOptions& options;
    SolverWorkspace& ws;
};

// Each way of stepping advances the state across interval k and counts its
// steps; flush hands counts kept aside to the work area.

// Euler and rk4 on their machine code: one call per interval, which
// computes the inputs of its stages from the interval's rows (step_code.hpp).
// Everything the step needs sits in the stepper, which the loop keeps in
// locals (see Recorder).
// The code writes each new state straight into its row of the trajectory
// (`rows`), which is then the state the next step reads: no copy back.
template <ExplicitMethod M, class Dim>
struct ExplicitInCode {
    const CompiledGroup* code;
    IntervalInputs inputs;
    const double* x;
    double* rows;
    double* su;
    const double* params;
    double* scratch;
    Dim n;
    std::uint64_t steps = 0;

    ExplicitInCode(const Run<Dim>& run, const CompiledGroup& code, double* rows)
        : code(&code), inputs(run.inputs), x(run.x), rows(rows), su(run.ws.step_inputs.data()),
          params(run.model.param_values().data()), scratch(run.ws.eval.values.data()), n(run.n) {}

    const double* state() const { return x; }
    Result<void, SimError> advance(std::size_t k, double t0, double t1) {
        double* next = rows + (k + 1) * n;
        su[inputs.rows_of_interval(k, su)] = t1 - t0;
        code->run(EvalArgs{x, su, params, t0}, next, scratch);
        x = next;
        ++steps;
        return {};
    }
    void flush(SimStats& stats) {
        stats.steps += steps;
        stats.rhs_evals += steps * MethodEntry<M>::kEvaluations;
        steps = 0;
    }
};

// Euler and rk4 stage by stage.
template <ExplicitMethod M>
struct ExplicitByStages {
    const Run<std::size_t>& run;

    const double* state() const { return run.x; }
    Result<void, SimError> advance(std::size_t, double t0, double t1) const {
        explicit_step<M>(run.model, run.x, t0, t1 - t0, run.inputs, run.ws);
        run.ws.stats.steps += 1;
        return {};
    }
    void flush(SimStats&) {}
};

// rk45 on its attempts' machine code: the interval's attempts inline in
// the loop, the code and the run's part of its arguments fixed once.
struct AdaptiveInCode {
    const Run<std::size_t>& run;
    Rk45CodeAttempt attempt;
    double carried_step = 0.0;

    const double* state() const { return run.x; }
    Result<void, SimError> advance(std::size_t k, double t0, double t1) {
        return rk45_interval(attempt, run.inputs, k, run.n, run.x, t0, t1, run.options, carried_step,
                             run.ws.checkpoint, run.ws.stats);
    }
    void flush(SimStats&) {}
};

// rk45 stage by stage.
struct Adaptive {
    const Run<std::size_t>& run;
    double carried_step = 0.0;

    const double* state() const { return run.x; }
    Result<void, SimError> advance(std::size_t, double t0, double t1) {
        return rk45_integrate(run.model, std::span<double>(run.x, run.n), t0, t1, run.inputs,
                              run.options, carried_step, run.ws);
    }
    void flush(SimStats&) {}
};

template <class Dim>
struct Implicit {
    midpoint_detail::Stepper<IntervalInputs, Dim> stepper;

    const double* state() const { return stepper.x; }
    Result<void, SimError> advance(std::size_t, double t0, double t1) {
        auto r = stepper.step_or_error(t0, t1 - t0, 0);
        if (r) stepper.ws.stats.steps += 1;
        return r;
    }
    void flush(SimStats&) {}
};

// The one grid loop: steps every interval with `stepper`, checks the state
// and hands every grid point to `record`. All three arrive by value, so
// that they live in locals.
template <class Dim, class Stepper>
Result<SimStats, SimError> run_grid(const Run<Dim> run, Stepper stepper, const Recorder record) {
    const std::size_t n_points = run.t.size();
    const double* t = run.t.data();
    SolverWorkspace& ws = run.ws;
    auto failed = [&](SimError e) {
        stepper.flush(ws.stats);
        return fail(std::move(e));
    };
    record(0, run.x, run.n, t[0], ws);
    for (std::size_t k = 0; k + 1 < n_points; ++k) {
        if (ws.checkpoint.stop_before_interval(k)) [[unlikely]] return failed(SimError::cancelled());
        run.inputs.set_interval(k);
        const double t0 = t[k];
        const double t1 = t[k + 1];
        if (auto r = stepper.advance(k, t0, t1); !r) [[unlikely]] return failed(std::move(r).error());
        const double* x = stepper.state();
        if (!all_finite(x, run.n)) [[unlikely]] return failed(SimError::non_finite(messages::kTheState, t1));
        record(k + 1, x, run.n, t1, ws);
    }
    stepper.flush(ws.stats);
    return ws.stats;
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
    if (!all_finite(state)) return fail(SimError::non_finite(messages::kTheState, t[0]));
    (void)inputs;
    record.record_inputs();
    const std::size_t n = state.size();
    const Run<std::size_t> run{model, state.data(), n, t, interp, options, ws};

    // Where a whole step (or a midpoint opening) is one call of machine
    // code, the bookkeeping around it is all that is left: small state
    // counts as compile-time constants let it unroll.
    return with_method(method, [&](auto m) -> Result<SimStats, SimError> {
        using M = decltype(m);
        if constexpr (ExplicitMethod<M>) {
            if (const CompiledGroup* code = step_code<M>(model, interp.source(), ws.eval)) {
                return with_small_dim(n, [&](auto dim) {
                    const Run<decltype(dim)> small{model, state.data(), dim, t, interp, options, ws};
                    return run_grid(small, ExplicitInCode<M, decltype(dim)>(small, *code, record.x), record);
                });
            }
            return run_grid(run, ExplicitByStages<M>{run}, record);
        } else if constexpr (std::is_same_v<M, Rk45Method>) {
            if (const CompiledGroup* code = step_code<M>(model, interp.source(), ws.eval)) {
                return run_grid(run, AdaptiveInCode{run, Rk45CodeAttempt(*code, model, options, ws)},
                                record);
            }
            return run_grid(run, Adaptive{run}, record);
        } else {
            return with_small_dim(n, [&](auto dim) {
                const Run<decltype(dim)> small{model, state.data(), dim, t, interp, options, ws};
                return run_grid(small,
                                Implicit<decltype(dim)>{{model, std::span<double>(state), interp, options, ws, dim}},
                                record);
            });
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
    const Recorder record{&model,
                          interp,
                          result.x.data(),
                          result.u.data(),
                          record_energy ? result.energy.data() : nullptr,
                          record_energy ? result.supplied_power.data() : nullptr,
                          record_outputs ? result.outputs.data() : nullptr,
                          record_energy ? model.record_code(record_outputs) : nullptr,
                          n_inputs,
                          n_outputs};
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
    const Recorder record{&model,  interp,  out.x.data(),
                          nullptr, out.energy.empty() ? nullptr : out.energy.data(),
                          nullptr, nullptr, nullptr, 0, 0};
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

// The explicit stages and the midpoint step are inlined here: keep their loops
// scalar, as explicit_steps.cpp explains.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize")
#endif

#include "solver/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include "common/messages.hpp"
#include "solver/explicit_stages.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/midpoint_stepper.hpp"
#include "solver/number_format.hpp"
#include "solver/small_dim.hpp"
#include "solver/steps.hpp"

#if defined(__GNUC__)
#define VELMO_ALWAYS_INLINE __attribute__((always_inline))
#else
#define VELMO_ALWAYS_INLINE
#endif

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

// Euler and rk4 on the machine code of the whole step (Model::step_code):
// one call per interval. Everything the loop needs sits in locals, so the
// call, opaque to the compiler, forces no reloads of it, and the source of
// the inputs is fixed at compile time. The inputs of the stages are laid out
// as the step's code reads them (step_graph.hpp), then the step size; the
// first stage's inputs are those recorded for the point the step starts
// from (IntervalInputs::at_point), so that point is handed to the sink from
// there, before the step, instead of being interpolated once more. Same operations, same order, same bits as the
// stage-by-stage steps.
template <StepKind Kind, InputSource Source, class Dim, class Sink>
Result<SimStats, SimError> steps_in_code(const Model& model, const CompiledGroup& code,
                                         std::span<double> state, std::span<const double> t,
                                         const IntervalInputs& inputs, SolverWorkspace& ws, Dim n,
                                         Sink& sink) {
    constexpr bool rk4 = Kind == StepKind::Rk4;
    const std::size_t n_points = t.size();
    const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
    const double* grid = t.data();
    const double* params = model.param_values().data();
    double* x = state.data();
    double* x_new = ws.k1.data();  // the code reads x while it writes the new state
    double* su = ws.step_inputs.data();
    double* scratch = ws.eval.values.data();
    const std::span<const double> u_first(su, n_inputs);
    std::uint64_t steps = 0;
    auto count = [&] {
        ws.stats.steps += steps;
        ws.stats.rhs_evals += steps * (rk4 ? 4 : 1);
    };
    for (std::size_t k = 0; k + 1 < n_points; ++k) {
        if (ws.checkpoint.stop()) [[unlikely]] {
            count();
            return fail(SimError::cancelled());
        }
        inputs.at<Source>(k, 0.0, su);
        if constexpr (rk4) {
            inputs.at<Source>(k, 0.5, su + n_inputs);
            inputs.at<Source>(k, 1.0, su + 2 * n_inputs);
        }
        const double t0 = grid[k];
        const double t1 = grid[k + 1];
        sink(k, std::span<const double>(state), n, u_first, t0, ws);
        su[(rk4 ? 3 : 1) * n_inputs] = t1 - t0;
        code.run(EvalArgs{x, su, params, t0}, x_new, scratch);
        ++steps;
        for (std::size_t i = 0; i < n; ++i) x[i] = x_new[i];
        if (!all_finite(x, n)) [[unlikely]] {
            count();
            return fail(SimError::non_finite(messages::kTheState, t1));
        }
    }
    count();
    inputs.at_point<Source>(n_points - 1, ws.u.data());
    sink(n_points - 1, std::span<const double>(state), n,
         std::span<const double>(ws.u.data(), n_inputs), grid[n_points - 1], ws);
    return ws.stats;
}

// Integrates across the grid and hands every grid point to `sink`:
// sink(i, state, n, u, t_i, ws) with the state (n values: the number of
// states, a compile-time constant where the loop has one) and, when RecordsInputs, the
// recorded input vector of point i (otherwise u holds whatever the last
// stage left there). The arguments must have passed check_arguments.
template <bool RecordsInputs, class Sink>
Result<SimStats, SimError> integrate(const Model& model, std::span<const double> x0,
                                     std::span<const double> t, const InputSeries& inputs,
                                     SolverMethod method, const SolverOptions& options,
                                     Sink& sink) {
    const std::size_t n_points = t.size();
    const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());

    SolverWorkspace ws(model, method);
    ws.checkpoint = Checkpoint(options.cancel);
    std::vector<double> state(x0.begin(), x0.end());
    if (!all_finite(state)) return fail(SimError::non_finite(messages::kTheState, t[0]));

    // Rows of a model without inputs carry nothing; treating them as absent
    // keeps the interpolator from reading an empty array.
    const double* rows = inputs.rows && n_inputs > 0 ? inputs.rows->data() : nullptr;
    IntervalInputs interp(rows, n_inputs, n_points, inputs.interp);
    const IntervalInputs& input = interp;

    const std::span<const double> u_rec(ws.u.data(), n_inputs);
    // Inlined into the step loop, where the loads of the caller's vectors are
    // shared with the step's; a call per grid point costs small models more
    // than the copies themselves.
    auto record = [&](std::size_t i, auto n) VELMO_ALWAYS_INLINE {
        if constexpr (RecordsInputs) interp.at_point(i, ws.u.data());
        sink(i, std::span<const double>(state), n, u_rec, t[i], ws);
    };

    // One loop per method and, for the fixed-step methods, per small
    // dimension: the method is chosen once, and their steps are inlined here.
    auto loop = [&](auto n, auto&& step) -> Result<SimStats, SimError> {
        record(0, n);
        for (std::size_t k = 0; k + 1 < n_points; ++k) {
            if (ws.checkpoint.stop()) [[unlikely]] return fail(SimError::cancelled());
            interp.set_interval(k);
            const double t0 = t[k];
            const double t1 = t[k + 1];
            if (auto r = step(t0, t1, t1 - t0); !r) return fail(std::move(r).error());
            if (!all_finite(state.data(), n))
                return fail(SimError::non_finite(messages::kTheState, t1));
            record(k + 1, n);
        }
        return ws.stats;
    };
    const std::size_t n_states = state.size();
    // Euler and rk4: a step per interval that cannot fail; step(t0, dt, n).
    auto fixed_steps = [&](auto&& step) {
        return with_small_dim(n_states, [&](auto n) {
            return loop(n, [&](double t0, double, double dt) -> Result<void, SimError> {
                step(t0, dt, n);
                ws.stats.steps += 1;
                return {};
            });
        });
    };
    // Euler and rk4: their own loop where the model has machine code for the
    // whole step, else the stage-by-stage step.
    auto explicit_steps = [&](auto kind, auto&& stage_by_stage) {
        if (const CompiledGroup* code = model.step_code(kind)) {
            return input.with_source([&](auto source) {
                return with_small_dim(n_states, [&](auto n) {
                    return steps_in_code<kind(), source()>(model, *code, state, t, input, ws, n,
                                                           sink);
                });
            });
        }
        return fixed_steps(stage_by_stage);
    };
    switch (method) {
        case SolverMethod::Euler:
            return explicit_steps(std::integral_constant<StepKind, StepKind::Euler>{},
                                  [&](double t0, double dt, auto n) {
                                      step_detail::euler(model, state, t0, dt, input, ws, n);
                                  });
        case SolverMethod::Rk4:
            return explicit_steps(std::integral_constant<StepKind, StepKind::Rk4>{},
                                  [&](double t0, double dt, auto n) {
                                      step_detail::rk4(model, state, t0, dt, input, ws, n);
                                  });
        case SolverMethod::Rk45: {
            double carried_step = 0.0;
            return loop(n_states, [&](double t0, double t1, double) {
                return rk45_integrate(model, state, t0, t1, input, options, carried_step, ws);
            });
        }
        case SolverMethod::Midpoint:
            break;
    }
    return with_small_dim(n_states, [&](auto n) {
        const midpoint_detail::Stepper<IntervalInputs, decltype(n)> stepper(model, state, input,
                                                                           options, ws, n);
        return loop(n, [&](double t0, double, double dt) {
            auto r = stepper.step_or_error(t0, dt, 0);
            if (r) ws.stats.steps += 1;
            return r;
        });
    });
}

// Rows are a handful of values: plain loops beat a call to memmove, and
// unroll where the length n is a compile-time constant.
template <class Dim>
inline void copy_row(std::span<const double> from, double* to, Dim n) {
    for (std::size_t j = 0; j < n; ++j) to[j] = from[j];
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

    // Small models record a point in one call of machine code where they
    // record both energies and outputs, or energies only.
    const CompiledGroup* record_code =
        record_energy ? model.record_code(record_outputs) : nullptr;
    const double* params = model.param_values().data();
    auto sink = [&](std::size_t i, std::span<const double> state, auto n,
                    std::span<const double> u, double ti, SolverWorkspace& ws) VELMO_ALWAYS_INLINE {
        copy_row(state, result.x.data() + i * n_states, n);
        copy_row(u, result.u.data() + i * n_inputs, n_inputs);
        if (record_code != nullptr) {
            double* rec = ws.recorded.data();
            record_code->run(EvalArgs{state.data(), u.data(), params, ti}, rec,
                             ws.eval.values.data());
            result.energy[i] = rec[0];
            result.supplied_power[i] = rec[1];
            if (record_outputs) copy_row(std::span<const double>(rec + 2, n_outputs),
                                         result.outputs.data() + i * n_outputs, n_outputs);
            return;
        }
        if (record_energy) {
            result.energy[i] = model.energy(state, ws.eval);
            result.supplied_power[i] = model.supplied_power(state, u, ti, ws.eval);
        }
        if (record_outputs) {
            model.outputs_at(ws.eval, state.data(), u.data(), ti, ws.outputs.data());
            copy_row(ws.outputs, result.outputs.data() + i * n_outputs, n_outputs);
        }
    };
    auto stats = integrate<true>(model, x0, t, inputs, method, options, sink);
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
    const std::size_t n_states = static_cast<std::size_t>(model.n_states());
    auto sink = [&](std::size_t i, std::span<const double> state, auto n, std::span<const double>,
                    double, SolverWorkspace& ws) VELMO_ALWAYS_INLINE {
        copy_row(state, out.x.data() + i * n_states, n);
        if (!out.energy.empty()) out.energy[i] = model.energy(state, ws.eval);
    };
    // Only states and energies are kept: the inputs of a grid point are
    // interpolated by the step that starts there, not once more for the record.
    auto stats = integrate<false>(model, x0, t, inputs, method, options, sink);
    if (!stats) return fail(std::move(stats).error());
    return {};
}

Result<void, SimError> check_simulation_arguments(const Model& model, std::size_t state_len,
                                                 std::span<const double> t,
                                                 std::optional<std::size_t> input_len) {
    return check_arguments(model, state_len, t, input_len);
}

}  // namespace velmo

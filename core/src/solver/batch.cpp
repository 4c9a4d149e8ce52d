// Many simulations of one model on the process-wide pool.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_exit.hpp"
#include "solver/parallel_pool.hpp"
#include "solver/simulate.hpp"

namespace velmo {
namespace {

// Sub-ranges per worker: many, so that a worker that drew quick runs picks up
// more while another is still busy with slow ones, and so that the last
// sub-range, which one worker finishes while the others have nothing left,
// is short. With four per worker that tail took a tenth of a 256-run batch;
// handing out a sub-range costs a lock, nothing next to a run.
constexpr std::size_t kChunksPerWorker = 64;

// What every worker of one batch may write. The first failure claims the slot;
// everyone else only reads the stop flag.
struct SharedOutcome {
    std::atomic<bool> stop{false};
    std::atomic<bool> slot_claimed{false};
    // Written only by the run that won the claim, read by the caller after
    // the pool has joined all sub-ranges.
    std::optional<SimError> error;
    std::exception_ptr exception;

    // Never waits: a run that loses the race simply drops what it had.
    bool claim() { return !slot_claimed.exchange(true, std::memory_order_relaxed); }
};

SimError count_mismatch(std::size_t n_runs, std::size_t n_sets) {
    return SimError::invalid_input(std::to_string(n_runs) + " initial states but " +
                                   std::to_string(n_sets) + " parameter sets");
}

SimError param_count_mismatch(const Model& model, std::size_t len) {
    return SimError::invalid_input("expected " + std::to_string(model.n_params()) +
                                   " parameter values, got " + std::to_string(len));
}

// Runs run_one(i, run_model) for every i on the pool, with run_model the
// shared model or, for a parameter set, a private copy carrying it. Returns
// the first recorded error; an exception in a run (out of memory) ends the
// batch like a failure and is rethrown here. A cancelled run fails like any
// other, so the batch stops with it; `cancel` is watched while the caller
// waits.
template <class RunOne>
Result<void, SimError> for_each_run(
    const Model& model, std::size_t n,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets, RunOne& run_one,
    Cancellation* cancel) {
    if (parameter_sets.has_value() && parameter_sets->size() != n) {
        return fail(count_mismatch(n, parameter_sets->size()));
    }

    ParallelPool& pool = ParallelPool::instance();
    if (n == 0) return {};

    const std::size_t n_chunks =
        std::min(n, std::max<std::size_t>(pool.worker_count(), 1) * kChunksPerWorker);
    SharedOutcome outcome;

    auto run_model_and_go = [&](std::size_t i) -> Result<void, SimError> {
        if (!parameter_sets.has_value()) return run_one(i, model);
        const std::vector<double>& params = (*parameter_sets)[i];
        if (params.size() != model.n_params()) return fail(param_count_mismatch(model, params.size()));
        // Its own parameters; the programs and the code are shared, read-only.
        const Model own = model.with_param_values(params);
        return run_one(i, own);
    };

    // Each sub-range runs in increasing index; a run that finishes after the
    // stop flag was set is discarded with everything else when the batch fails.
    auto process_chunk = [&](std::size_t c) {
        if (outcome.stop.load(std::memory_order_relaxed)) return;
        const std::size_t begin = c * n / n_chunks;
        const std::size_t end = (c + 1) * n / n_chunks;
        try {
            for (std::size_t i = begin; i < end; ++i) {
                auto result = run_model_and_go(i);
                if (!result.ok()) {
                    if (outcome.claim()) outcome.error = std::move(result).error();
                    outcome.stop.store(true, std::memory_order_relaxed);
                    return;
                }
                if (outcome.stop.load(std::memory_order_relaxed)) return;
            }
        } catch (const ThreadExit&) {
            // Only on the caller's own thread, which ends; its frames go with it.
            outcome.stop.store(true, std::memory_order_relaxed);
            throw;
        } catch (...) {
            if (outcome.claim()) outcome.exception = std::current_exception();
            outcome.stop.store(true, std::memory_order_relaxed);
        }
    };
    pool.for_each_chunk(n_chunks, process_chunk, cancel);

    // The pool's join orders every worker's writes before this point.
    if (outcome.slot_claimed.load(std::memory_order_relaxed)) {
        if (outcome.exception) std::rethrow_exception(outcome.exception);
        return fail(std::move(*outcome.error));
    }
    return {};
}

}  // namespace

Result<void, SimError> check_batch_shape(const Model& model, const BatchShape& shape,
                                         std::span<const double> t) {
    if (shape.parameter_sets.has_value() && *shape.parameter_sets != shape.runs) {
        return fail(count_mismatch(shape.runs, *shape.parameter_sets));
    }
    if (shape.runs == 0) return {};
    if (shape.parameter_sets.has_value() && shape.params_len != model.n_params()) {
        return fail(param_count_mismatch(model, shape.params_len));
    }
    return check_simulation_arguments(model, shape.state_len, t, shape.input_len);
}

Result<void, SimError> check_batch(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs) {
    const std::size_t n = initial_states.size();
    BatchShape shape;
    shape.runs = n;
    if (parameter_sets.has_value()) shape.parameter_sets = parameter_sets->size();
    if (inputs.rows) shape.input_len = inputs.rows->size();
    if (n == 0 || (parameter_sets.has_value() && parameter_sets->size() != n)) {
        return check_batch_shape(model, shape, t);
    }
    // Run 0 meets every check. The grid and the inputs are shared, so a later
    // run can only differ in its parameter count and initial state; it is
    // checked against the first two grid points alone, which run 0 passed.
    for (std::size_t i = 0; i < n; ++i) {
        shape.state_len = initial_states[i].size();
        if (parameter_sets.has_value()) shape.params_len = (*parameter_sets)[i].size();
        if (i == 1) shape.input_len.reset();
        auto checked = check_batch_shape(model, shape, i == 0 ? t : t.first(2));
        if (!checked.ok()) return checked;
    }
    return {};
}

Result<std::vector<SimResult>, SimError> simulate_batch(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs, SolverMethod method,
    const SolverOptions& options) {
    // Slot i belongs to run i alone, so the results end up in run order.
    std::vector<SimResult> results(initial_states.size());
    auto run_one = [&](std::size_t i, const Model& run_model) -> Result<void, SimError> {
        auto r = simulate(run_model, initial_states[i], t, inputs, method, options);
        if (!r.ok()) return fail(std::move(r).error());
        results[i] = std::move(r).value();
        return {};
    };
    auto done =
        for_each_run(model, initial_states.size(), parameter_sets, run_one, options.cancel);
    if (!done) return fail(std::move(done).error());
    return results;
}

Result<void, SimError> simulate_batch_into(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs, SolverMethod method,
    const SolverOptions& options, std::span<double> x, std::span<double> energy) {
    const std::size_t x_len = t.size() * static_cast<std::size_t>(model.n_states());
    auto run_one = [&](std::size_t i, const Model& run_model) -> Result<void, SimError> {
        const Trajectory out{x.subspan(i * x_len, x_len), energy.subspan(i * t.size(), t.size())};
        return simulate_into(run_model, initial_states[i], t, inputs, method, options, out);
    };
    return for_each_run(model, initial_states.size(), parameter_sets, run_one, options.cancel);
}

}  // namespace velmo

// Many simulations of one model on the process-wide pool.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/messages.hpp"
#include "common/thread_exit.hpp"
#include "solver/lockstep.hpp"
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
    std::size_t failed_run = 0;
    std::exception_ptr exception;

    // Never waits: a run that loses the race simply drops what it had.
    bool claim() { return !slot_claimed.exchange(true, std::memory_order_relaxed); }
};

SimError count_mismatch(std::size_t n_runs, std::size_t n_sets) {
    return SimError::invalid_input(messages::fill(messages::kBatchSizes, n_runs, n_sets));
}

SimError param_count_mismatch(const Model& model, std::size_t len) {
    return SimError::invalid_input(
        messages::fill(messages::kParameterCount, model.n_params(), len));
}

// A cancellation ends the whole batch whatever the control says: the caller
// asked for everything to stop, not for this run to be skipped.
bool fails_alone(const BatchControl& control, const SimError& error) {
    return control.runs_fail_alone && error.kind() != SimError::Kind::Cancelled;
}

// Runs run_one(i, run_model) for every i on the pool, with run_model the
// shared model or, for a parameter set, a private copy carrying it. Returns
// the first recorded error; an exception in a run (out of memory) ends the
// batch like a failure and is rethrown here. A cancelled run fails like any
// other, so the batch stops with it; `cancel` is watched while the caller
// waits.
// A batch without runs in lockstep.
struct NoLanes {
    std::size_t width = 1;
    template <class Look, class RunAlone, class Take>
    void stream(std::atomic<std::size_t>&, std::size_t, const std::atomic<bool>&, Look&, RunAlone&,
                Take&) const {}
};

// With run_lanes.width > 1, every thread of the batch runs one stream:
// run_lanes.stream(next_run, n, stop, look, run_alone, take) integrates runs
// in lockstep, each lane taking the next index of next_run (below n) as it
// frees up, until none is left or `stop` is set; it calls look() before it
// takes a run, and take(i, outcome) as run i ends, with exactly what
// run_alone(i) would return. take returns false when the batch stops.
template <class RunOne, class RunLanes = NoLanes>
Result<void, SimError> for_each_run(
    const Model& model, std::size_t n,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets, RunOne& run_one,
    Cancellation* cancel, const BatchControl& control, BatchReport& report,
    const RunLanes& run_lanes = {}) {
    if (parameter_sets.has_value() && parameter_sets->size() != n) {
        return fail(count_mismatch(n, parameter_sets->size()));
    }

    ParallelPool& pool = ParallelPool::instance();
    if (n == 0) return {};

    const std::size_t workers = std::max<std::size_t>(pool.worker_count(), 1);
    const std::size_t lanes =
        control.max_workers == 0 ? workers : std::min(workers, control.max_workers);
    // Runs in lockstep are not divided into sub-ranges: lanes take runs one
    // by one as they free up, which balances the threads as well.
    const bool streams = run_lanes.width > 1 && n >= run_lanes.width;
    const std::size_t n_chunks = streams ? std::min(lanes, n / run_lanes.width)
                                         : std::min(n, lanes * kChunksPerWorker);
    std::atomic<std::size_t> next_run{0};
    SharedOutcome outcome;
    // Failures of runs that fail alone, one list per sub-range (or stream) so
    // that no worker waits for another; joined, then put in run order.
    std::vector<std::vector<std::pair<std::size_t, SimError>>> failures(
        control.runs_fail_alone ? n_chunks : 0);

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
    // What a run's outcome does to the batch; false when the batch stops.
    auto take = [&](std::size_t c, std::size_t i, Result<void, SimError> result) {
        if (control.runs_ended != nullptr) {
            control.runs_ended->fetch_add(1, std::memory_order_relaxed);
        }
        if (!result.ok()) {
            if (fails_alone(control, result.error())) {
                failures[c].emplace_back(i, std::move(result).error());
            } else {
                if (outcome.claim()) {
                    outcome.error = std::move(result).error();
                    outcome.failed_run = i;
                }
                outcome.stop.store(true, std::memory_order_relaxed);
                return false;
            }
        }
        return !outcome.stop.load(std::memory_order_relaxed);
    };

    // Each sub-range runs in increasing index; a run that finishes after the
    // stop flag was set is discarded with everything else when the batch fails.
    auto process_chunk = [&](std::size_t c) {
        if (outcome.stop.load(std::memory_order_relaxed)) return;
        // Runs on the caller's own thread (a batch held to one lane) would
        // otherwise let the watcher look only from inside runs long enough
        // to reach a look of their own: a batch of short runs would never
        // see its Ctrl-C or report progress.
        const bool watching = cancel != nullptr && cancel->watched_here();
        auto look = [&] {
            if (watching && cancel->watch_due(std::chrono::steady_clock::now())) cancel->watch();
        };
        auto take_here = [&](std::size_t i, Result<void, SimError> result) {
            return take(c, i, std::move(result));
        };
        try {
            if (streams) {
                run_lanes.stream(next_run, n, outcome.stop, look, run_model_and_go, take_here);
                return;
            }
            const std::size_t end = (c + 1) * n / n_chunks;
            for (std::size_t i = c * n / n_chunks; i < end; ++i) {
                look();
                if (!take_here(i, run_model_and_go(i))) return;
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
    if (lanes < workers && !streams) {
        // Only `lanes` threads at once: each takes the next sub-range until
        // none is left, so the pool's other workers stay free for others.
        std::atomic<std::size_t> next_chunk{0};
        auto lane = [&](std::size_t) {
            for (std::size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed); c < n_chunks;
                 c = next_chunk.fetch_add(1, std::memory_order_relaxed)) {
                process_chunk(c);
            }
        };
        pool.for_each_chunk(lanes, lane, cancel);
    } else {
        pool.for_each_chunk(n_chunks, process_chunk, cancel);
    }

    // The pool's join orders every worker's writes before this point.
    if (outcome.slot_claimed.load(std::memory_order_relaxed)) {
        if (outcome.exception) std::rethrow_exception(outcome.exception);
        report.failed_run = outcome.failed_run;
        return fail(std::move(*outcome.error));
    }
    for (auto& chunk : failures) {
        for (auto& failure : chunk) report.run_failures.push_back(std::move(failure));
    }
    // Sub-ranges are in run order already; streams take runs in no fixed
    // order between them.
    std::sort(report.run_failures.begin(), report.run_failures.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return {};
}

// Runs of simulate_batch_into W at a time in lockstep (lockstep.hpp). Runs
// that cannot be taken as they are (sizes that a run alone rejects), the
// runs of a batch whose grid or inputs a run alone fails on, and every run
// that left lockstep run alone, which gives them exactly their outcome alone.
struct LanesOfBatch {
    const Model& model;
    const std::vector<std::vector<double>>& initial_states;
    const std::optional<std::vector<std::vector<double>>>& parameter_sets;
    std::span<const double> t;
    const InputSeries& inputs;
    SolverMethod method;
    const SolverOptions& options;
    std::span<double> x, energy;
    std::size_t x_len;
    std::size_t width;

    LanesOfBatch(const Model& model, const std::vector<std::vector<double>>& initial_states,
                 const std::optional<std::vector<std::vector<double>>>& parameter_sets,
                 std::span<const double> t, const InputSeries& inputs, SolverMethod method,
                 const SolverOptions& options, std::span<double> x, std::span<double> energy,
                 std::size_t x_len)
        : model(model),
          initial_states(initial_states),
          parameter_sets(parameter_sets),
          t(t),
          inputs(inputs),
          method(method),
          options(options),
          x(x),
          energy(energy),
          x_len(x_len),
          width(lanes_for(model, t, inputs, method)) {}

    // The lockstep width, or 1 where runs go alone: where the rule says so,
    // or where a run alone fails on the grid or the inputs (the same for
    // every run of the batch).
    static std::size_t lanes_for(const Model& model, std::span<const double> t,
                                 const InputSeries& inputs, SolverMethod method) {
        const int w = lockstep_width(model, method);
        if (w <= 1) return 1;
        std::optional<std::size_t> input_len;
        if (inputs.rows) input_len = inputs.rows->size();
        if (!check_simulation_arguments(model, model.n_states(), t, input_len).ok()) return 1;
        return static_cast<std::size_t>(w);
    }

    std::span<const double> params_of(std::size_t i) const {
        if (parameter_sets) return (*parameter_sets)[i];
        return model.param_values();
    }

    bool fits(std::size_t i) const {
        return initial_states[i].size() == model.n_states() &&
               params_of(i).size() == model.n_params();
    }

    // The runs for the lanes of one stream (for_each_run).
    template <class Look, class RunAlone, class Take>
    struct Feed final : LaneFeed {
        const LanesOfBatch& batch;
        std::atomic<std::size_t>& next_run;
        std::size_t n;
        const std::atomic<bool>& stop;
        Look& look;
        RunAlone& run_alone;
        Take& take;
        std::size_t last = 0;  // the run taken last

        Feed(const LanesOfBatch& batch, std::atomic<std::size_t>& next_run, std::size_t n,
             const std::atomic<bool>& stop, Look& look, RunAlone& run_alone, Take& take)
            : batch(batch), next_run(next_run), n(n), stop(stop), look(look), run_alone(run_alone),
              take(take) {
            records_energy = !batch.energy.empty();
        }

        bool next(LaneRun& run) override {
            for (;;) {
                if (stop.load(std::memory_order_relaxed)) return false;
                look();
                const std::size_t i = next_run.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) return false;
                last = i;
                if (!batch.fits(i)) {
                    if (!take(i, run_alone(i))) return false;
                    continue;
                }
                run = LaneRun{i, batch.initial_states[i], batch.params_of(i),
                              Trajectory{batch.x.subspan(i * batch.x_len, batch.x_len),
                                         batch.energy.empty()
                                             ? std::span<double>()
                                             : batch.energy.subspan(i * batch.t.size(), batch.t.size())}};
                return true;
            }
        }

        bool ended(std::size_t id, LaneEnd end) override {
            return take(id, end == LaneEnd::Left ? run_alone(id) : Result<void, SimError>{});
        }
    };

    template <class Look, class RunAlone, class Take>
    void stream(std::atomic<std::size_t>& next_run, std::size_t n, const std::atomic<bool>& stop,
                Look& look, RunAlone& run_alone, Take& take) const {
        Feed<Look, RunAlone, Take> feed(*this, next_run, n, stop, look, run_alone, take);
        auto r = simulate_lanes(model, feed, static_cast<int>(width), t, inputs, method, options);
        // Cancelled: the batch ends with a run it had in its lanes.
        if (!r.ok()) take(feed.last, fail(r.error()));
    }
};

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
    BatchReport report;
    auto done = for_each_run(model, initial_states.size(), parameter_sets, run_one,
                             options.cancel, BatchControl{}, report);
    if (!done) return fail(std::move(done).error());
    return results;
}

Result<void, SimError> simulate_batch_into(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs, SolverMethod method,
    const SolverOptions& options, std::span<double> x, std::span<double> energy) {
    BatchReport report;
    return simulate_batch_into(model, initial_states, parameter_sets, t, inputs, method, options,
                               x, energy, BatchControl{}, report);
}

Result<void, SimError> simulate_batch_into(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs, SolverMethod method,
    const SolverOptions& options, std::span<double> x, std::span<double> energy,
    const BatchControl& control, BatchReport& report) {
    const std::size_t x_len = t.size() * static_cast<std::size_t>(model.n_states());
    auto run_one = [&](std::size_t i, const Model& run_model) -> Result<void, SimError> {
        const Trajectory out{x.subspan(i * x_len, x_len), energy.subspan(i * t.size(), t.size())};
        return simulate_into(run_model, initial_states[i], t, inputs, method, options, out);
    };
    const LanesOfBatch lanes(model, initial_states, parameter_sets, t, inputs, method, options, x,
                             energy, x_len);
    auto done = for_each_run(model, initial_states.size(), parameter_sets, run_one, options.cancel,
                             control, report, lanes);
    // Whatever a failed run wrote before it failed, or nothing at all (the
    // buffers may be uninitialised), must not pass for a result.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& failure : report.run_failures) {
        const std::size_t i = failure.first;
        std::fill_n(x.begin() + static_cast<std::ptrdiff_t>(i * x_len), x_len, nan);
        std::fill_n(energy.begin() + static_cast<std::ptrdiff_t>(i * t.size()), t.size(), nan);
    }
    return done;
}

}  // namespace velmo

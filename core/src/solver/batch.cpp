// Many simulations of one model on the process-wide pool.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "solver/parallel_pool.hpp"
#include "solver/simulate.hpp"

namespace velmo {
namespace {

// Sub-ranges per worker: several, so that a worker that drew quick runs picks
// up more while another is still busy with slow ones.
constexpr std::size_t kChunksPerWorker = 4;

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

Result<SimResult, SimError> run_one(const Model& model, std::span<const double> x0,
                                    const std::vector<double>* params, std::span<const double> t,
                                    const InputSeries& inputs, SolverMethod method,
                                    const SolverOptions& options) {
    if (params == nullptr) return simulate(model, x0, t, inputs, method, options);

    Model own(model);
    if (params->size() != own.n_params()) {
        return fail(SimError::invalid_input("expected " + std::to_string(own.n_params()) +
                                            " parameter values, got " +
                                            std::to_string(params->size())));
    }
    own.set_param_values(*params);
    return simulate(own, x0, t, inputs, method, options);
}

}  // namespace

Result<std::vector<SimResult>, SimError> simulate_batch(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs, SolverMethod method,
    const SolverOptions& options) {
    const std::size_t n = initial_states.size();
    if (parameter_sets.has_value() && parameter_sets->size() != n) {
        return fail(SimError::invalid_input(std::to_string(n) + " initial states but " +
                                            std::to_string(parameter_sets->size()) +
                                            " parameter sets"));
    }

    ParallelPool& pool = ParallelPool::instance();
    if (n == 0) return std::vector<SimResult>{};

    const std::size_t n_chunks =
        std::min(n, std::max<std::size_t>(pool.worker_count(), 1) * kChunksPerWorker);
    std::vector<std::vector<SimResult>> partial(n_chunks);
    SharedOutcome outcome;

    auto process_chunk = [&](std::size_t c) {
        if (outcome.stop.load(std::memory_order_relaxed)) return;
        const std::size_t begin = c * n / n_chunks;
        const std::size_t end = (c + 1) * n / n_chunks;
        std::vector<SimResult>& local = partial[c];
        try {
            local.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
                const std::vector<double>* params =
                    parameter_sets.has_value() ? &(*parameter_sets)[i] : nullptr;
                auto result = run_one(model, initial_states[i], params, t, inputs, method, options);
                if (!result.ok()) {
                    if (outcome.claim()) outcome.error = std::move(result).error();
                    outcome.stop.store(true, std::memory_order_relaxed);
                    return;
                }
                if (outcome.stop.load(std::memory_order_relaxed)) return;
                local.push_back(std::move(result).value());
            }
        } catch (...) {
            // Out of memory and the like: it ends the batch like a failed run,
            // and reaches the caller as the exception it is.
            if (outcome.claim()) outcome.exception = std::current_exception();
            outcome.stop.store(true, std::memory_order_relaxed);
        }
    };
    pool.for_each_chunk(n_chunks, process_chunk);

    // The pool's join orders every worker's writes before this point.
    if (outcome.slot_claimed.load(std::memory_order_relaxed)) {
        if (outcome.exception) std::rethrow_exception(outcome.exception);
        return fail(std::move(*outcome.error));
    }

    std::vector<SimResult> results;
    results.reserve(n);
    for (std::vector<SimResult>& local : partial) {
        for (SimResult& r : local) results.push_back(std::move(r));
    }
    return results;
}

}  // namespace velmo

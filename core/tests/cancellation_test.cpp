// Cancelling integrations: the checkpoints of every method, the watcher on
// its own thread only, batches that stop all their runs, and runs that are
// never cancelled giving exactly the results of runs without a Cancellation.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "solver/cancellation.hpp"
#include "solver/lu_impl.hpp"
#include "solver/parallel_pool.hpp"
#include "solver/simulate.hpp"
#include "solver/steps.hpp"
#include "solver_test_util.hpp"

namespace velmo {
namespace {

using solver_testing::kOscillator;
using solver_testing::load_model;
using std::chrono::milliseconds;

// x' = -x^3 + u: nonlinear, so that Newton needs several iterations.
constexpr std::string_view kCubic =
    R"({"n_states": 1, "n_inputs": 1, "n_params": 0, "param_values": [],
        "rhs": [["add", ["neg", ["mul", ["ref", 0], ["mul", ["ref", 0], ["ref", 0]]]],
                        ["ref", 1]]],
        "energy": ["mul", ["ref", 0], ["ref", 0]]})";

// x' = -1000 (x - cos t): stiff, so that rk45 takes many substeps per interval.
constexpr std::string_view kStiff =
    R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["mul", ["const", -1000], ["sub", ["ref", 0], ["cos", ["ref", 1]]]]]})";

// Spreads n points evenly from 0 to end, both included: grid(3, 1.0) gives 0, 0.5 and 1. It needs
// n of at least 2, because n - 1 is the divisor.
std::vector<double> grid(std::size_t n, double end) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = end * static_cast<double>(i) / (n - 1);
    return t;
}

// Compares bytes rather than values, so 0.0 and -0.0 differ while two NaNs with the same payload
// match. The empty case is settled first because data() of an empty span may be null, which memcmp
// must not be given.
bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// A watcher that counts its calls, remembers the threads it ran on, and asks
// for the stop from call `stop_at` on (never when 0).
struct CountingWatcher {
    std::uint64_t stop_at = 0;
    // Guards calls and threads while a run is going on. The tests read calls without it once the
    // run has returned or the other thread is joined.
    std::mutex mutex;
    std::uint64_t calls = 0;
    std::vector<std::thread::id> threads;

    // Static with an untyped self, so that it can be passed as a plain function pointer next to
    // the watcher's address. That address must point to a CountingWatcher that outlives the
    // Cancellation's use of it.
    static bool call(void* self) noexcept {
        auto& w = *static_cast<CountingWatcher*>(self);
        std::lock_guard<std::mutex> lock(w.mutex);
        w.calls += 1;
        // Compares with the last entry alone, so a run of calls from one thread adds one id, and
        // calls from A, B, A add three. Each change of thread is still recorded, which is what
        // only_on_this_thread needs.
        if (w.threads.empty() || w.threads.back() != std::this_thread::get_id())
            w.threads.push_back(std::this_thread::get_id());
        // The answer stays true once reached: with stop_at 2 the calls return false, true, true. A
        // test that expects exactly stop_at calls thereby shows that nobody asked again after the
        // first yes.
        return w.stop_at != 0 && w.calls >= w.stop_at;
    }

    // Also true when no call was recorded, so the tests that use it check the number of calls as
    // well.
    bool only_on_this_thread() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto id : threads)
            if (id != std::this_thread::get_id()) return false;
        return true;
    }
};

// Options that make a midpoint step iterate until it is cancelled: no
// residual is ever below a negative tolerance, and the iteration limit is
// out of reach.
SolverOptions endless_midpoint(Cancellation* cancel) {
    SolverOptions o;
    o.newton_tol = -1.0;
    o.max_newton = std::numeric_limits<std::uint64_t>::max();
    // The options hold just a pointer; the Cancellation has to outlive every run that uses them.
    o.cancel = cancel;
    return o;
}

TEST(CheckpointTest, StopsOnlyWhenRequested) {
    // Without a Cancellation there is nothing to look at, and the checkpoint lets the run go on.
    Checkpoint never;
    EXPECT_FALSE(never.stop());
    Cancellation cancel;
    Checkpoint checkpoint(&cancel);
    for (int i = 0; i < 1000000; ++i) ASSERT_FALSE(checkpoint.stop());
    cancel.request();
    EXPECT_TRUE(cancel.requested());
    // This Cancellation was made without a watcher, so even the thread that created it does not
    // count as watched.
    EXPECT_FALSE(cancel.watched_here());
    // A run looks at the flag only every so many checkpoints, but it does look.
    std::uint64_t checks = 1;
    while (!checkpoint.stop()) ASSERT_LT(++checks, std::uint64_t{1} << 21);
    // The stop is lasting: once a checkpoint has reported it, the next call reports it too.
    EXPECT_TRUE(checkpoint.stop());
    // A run that starts after the request stops at its first checkpoint.
    EXPECT_TRUE(Checkpoint(&cancel).stop());
}

TEST(CheckpointTest, WatcherRunsOnItsOwnThreadOnly) {
    CountingWatcher w;
    // The very first watcher call would ask for a stop, so a call made from the other thread would
    // show up as a failed assertion in its loop as well as in the count.
    w.stop_at = 1;
    Cancellation cancel(&CountingWatcher::call, &w, milliseconds(0));
    EXPECT_TRUE(cancel.watched_here());
    std::thread other([&] {
        EXPECT_FALSE(cancel.watched_here());
        Checkpoint checkpoint(&cancel);
        for (int i = 0; i < 100000; ++i) ASSERT_FALSE(checkpoint.stop());
    });
    // Joining first makes the unlocked read of w.calls below free of a race with the other thread.
    other.join();
    EXPECT_EQ(w.calls, 0u);
    Checkpoint here(&cancel);
    // Even with a period of zero the watcher need not be asked at the first checkpoint. The bound
    // lets 98 checkpoints pass, so the stop has to come by the 99th.
    int checks = 1;
    while (!here.stop()) ASSERT_LT(++checks, 100);
    EXPECT_EQ(w.calls, 1u);
}

TEST(CheckpointTest, WatcherWaitsForItsPeriod) {
    CountingWatcher w;
    Cancellation cancel(&CountingWatcher::call, &w, std::chrono::hours(1));
    Checkpoint checkpoint(&cancel);
    // The period holds for the first call too: a million checkpoints take far less than an hour,
    // so the watcher has not been asked at all.
    for (int i = 0; i < 1000000; ++i) ASSERT_FALSE(checkpoint.stop());
    EXPECT_EQ(w.calls, 0u);
    EXPECT_FALSE(cancel.watch());  // asked directly, it looks at once
    EXPECT_EQ(w.calls, 1u);
}

// n states without an analytic Jacobian: x_i' = 0.01 (sin x_(i-1) + sin x_(i+1)) - x_i + u.
std::string large_chain(std::size_t n) {
    std::ostringstream doc;
    doc << R"({"n_states": )" << n << R"(, "n_inputs": 1, "n_params": 0, "param_values": [], "rhs": [)";
    for (std::size_t i = 0; i < n; ++i) {
        // The chain's two ends take the input as their missing neighbour. With n = 40, state 0
        // reads slots 40 and 1, and state 39 reads slots 38 and 40.
        const std::size_t left = i == 0 ? n : i - 1;  // slot n is the input
        const std::size_t right = i + 1 == n ? n : i + 1;
        // Writes one right-hand side as nested prefix lists. For i = 1 it reads add(sub(mul(0.01,
        // add(sin x0, sin x2)), x1), u), with a comma before each entry but the first.
        doc << (i == 0 ? "" : ",") << R"(["add", ["sub", ["mul", ["const", 0.01], ["add", ["sin", ["ref", )"
            << left << R"(]], ["sin", ["ref", )" << right << R"(]]]], ["ref", )" << i
            << R"(]], ["ref", )" << n << "]]";
    }
    // No jacobian entry is written, which is why the implicit method has to build its Jacobian
    // from differences, column by column.
    doc << "]}";
    return doc.str();
}

// Asks to stop at its `at`-th question (counting from 1) and then always.
struct StopAt {
    std::size_t at;
    std::size_t asked = 0;
    // Counts the question before comparing, so at = 4 answers no three times and yes from the
    // fourth on.
    bool operator()() { return ++asked >= at; }
};

TEST(LongPiecesTest, DifferenceJacobianStopsBetweenColumns) {
    const std::size_t n = 40;
    const Model model = load_model(large_chain(n));
    EvalWorkspace ws = model.new_workspace();
    // The -7.0 in part marks entries that were not written, so an untouched column can be told
    // from a computed one.
    std::vector<double> x(n), u{0.5}, f(n), full(n * n), part(n * n, -7.0), scratch(2 * n);
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.1 * static_cast<double>(i);
    // The differences are taken against f, so it must hold the right-hand side at the same x, u
    // and time before either Jacobian call.
    model.rhs_at(ws, x.data(), u.data(), 0.0, f.data());
    ASSERT_TRUE(model.jacobian_differences_from(x.data(), u.data(), 0.0, f.data(), full.data(), ws,
                                                scratch.data()));
    // One question is asked before each column: the first three let columns 0 to 2 through and the
    // fourth stops before column 3.
    StopAt stop{4};
    EXPECT_FALSE(model.jacobian_differences_from(x.data(), u.data(), 0.0, f.data(), part.data(),
                                                 ws, scratch.data(), Interruption(stop)));
    EXPECT_EQ(stop.asked, 4u);
    // Columns 0 to 2 were computed, the same bits; column 3 was not begun.
    for (std::size_t r = 0; r < n; ++r) {
        // The matrix is stored by rows, so a column's entries lie n apart and each row has to be
        // checked.
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(part[r * n + c], full[r * n + c]);
        EXPECT_EQ(part[r * n + 3], -7.0);
    }
}

TEST(LongPiecesTest, FactorisationStopsBetweenColumns) {
    std::vector<double> m{4, 1, 0, 1, 4, 1, 0, 1, 4};
    // The factorisation works on the array it is given, so the second call needs an untouched
    // copy.
    const std::vector<double> original = m;
    // 99 is no valid row index for a 3 by 3 matrix, so it shows which pivots have not been set.
    std::vector<std::size_t> pivots(3, 99);
    StopAt stop{2};
    EXPECT_FALSE(lu_detail::factorize(m.data(), pivots.data(), std::size_t{3}, stop));
    EXPECT_EQ(stop.asked, 2u);
    EXPECT_EQ(pivots[1], 99u);  // column 1 was not begun
    // The same matrix factorises when nothing interrupts it, so the false above came from the stop
    // and not from a singular matrix.
    std::vector<double> never = original;
    EXPECT_TRUE(lu_detail::factorize(never.data(), pivots.data(), std::size_t{3}));
}

// The looks between columns of a large model change no bit, and a stop
// requested while its first Jacobian is computed ends the run there.
TEST(LongPiecesTest, LargeImplicitModelWatchedGivesTheSameBitsAndStops) {
    const Model model = load_model(large_chain(48));
    std::vector<double> x0(48);
    for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = std::sin(static_cast<double>(i));
    const std::vector<double> t = grid(41, 2.0);
    auto expected = simulate(model, x0, t, InputSeries{}, SolverMethod::Midpoint, SolverOptions{});
    ASSERT_TRUE(expected.ok());

    CountingWatcher w;
    Cancellation cancel(&CountingWatcher::call, &w, milliseconds(0));
    SolverOptions watched;
    watched.cancel = &cancel;
    auto got = simulate(model, x0, t, InputSeries{}, SolverMethod::Midpoint, watched);
    ASSERT_TRUE(got.ok());
    // Makes sure the watcher was really asked; otherwise the comparison of bits would prove
    // nothing.
    EXPECT_GT(w.calls, 0u);
    EXPECT_TRUE(same_bits(got.value().x, expected.value().x));
    solver_testing::expect_same_stats(got.value().stats, expected.value().stats);

    // The first look comes after a few checkpoints, here between columns of
    // the first Jacobian (48 of them), which is then never finished.
    CountingWatcher stopping;
    stopping.stop_at = 1;
    Cancellation now(&CountingWatcher::call, &stopping, milliseconds(0));
    const SolverOptions options = endless_midpoint(&now);
    SolverWorkspace ws(model, SolverMethod::Midpoint);
    // The step is called directly here, without simulate, so the checkpoint has to be put into the
    // workspace by hand before the step begins.
    ws.checkpoint = Checkpoint(&now);
    // The lambda has a name so that it lives at least as long as the InputFn built from it.
    auto zero_input = [](double, std::span<double> u) { u[0] = 0.0; };
    const InputFn input(zero_input);
    std::vector<double> state = x0;
    auto r = midpoint_step(model, state, 0.0, 0.1, input, options, ws, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Cancelled);
    EXPECT_EQ(stopping.calls, 1u);
    // Both counters at zero place the stop inside the first Jacobian: it was not counted as
    // evaluated, and no Newton iteration was completed.
    EXPECT_EQ(ws.stats.jacobian_evals, 0u);
    EXPECT_EQ(ws.stats.newton_iterations, 0u);
}

// Holds no state of its own; the parameter is the integration method, so each TEST_P below runs
// once per method.
class CancelMethodTest : public ::testing::TestWithParam<SolverMethod> {};

TEST_P(CancelMethodTest, RequestedBeforehandEndsTheRunAtOnce) {
    const Model model = load_model(kOscillator);
    Cancellation cancel;
    cancel.request();
    SolverOptions options;
    options.cancel = &cancel;
    const std::vector<double> x0 = {1.0, 0.0};
    auto r = simulate(model, x0, grid(11, 1.0), InputSeries{}, GetParam(), options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Cancelled);
    EXPECT_EQ(r.error().display(), "the integration was cancelled");
    // A cancelled run is not the fault of the data passed in, so callers can tell it from a bad
    // argument.
    EXPECT_FALSE(r.error().is_input_error());
}

TEST_P(CancelMethodTest, NeverCancelledGivesTheSameBits) {
    const Model model = load_model(kCubic);
    const std::vector<double> t = grid(2001, 4.0);
    std::vector<double> rows(t.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(t[i] * 3.0);
    // The series refers to rows through a span, so rows must stay alive and unchanged for both
    // runs.
    InputSeries inputs{std::span<const double>(rows), InputInterp::Linear};
    const std::vector<double> x0 = {1.5};

    SolverOptions plain;
    auto expected = simulate(model, x0, t, inputs, GetParam(), plain);
    ASSERT_TRUE(expected.ok());

    CountingWatcher w;
    Cancellation cancel(&CountingWatcher::call, &w, milliseconds(0));
    SolverOptions watched;
    watched.cancel = &cancel;
    auto got = simulate(model, x0, t, inputs, GetParam(), watched);
    ASSERT_TRUE(got.ok());
    EXPECT_GT(w.calls, 0u);
    EXPECT_TRUE(same_bits(got.value().x, expected.value().x));
    EXPECT_TRUE(same_bits(got.value().energy, expected.value().energy));
    EXPECT_TRUE(same_bits(got.value().supplied_power, expected.value().supplied_power));
    solver_testing::expect_same_stats(got.value().stats, expected.value().stats);
}

TEST_P(CancelMethodTest, WatcherStopsALongRun) {
    const Model model = load_model(kOscillator);
    CountingWatcher w;
    w.stop_at = 3;
    Cancellation cancel(&CountingWatcher::call, &w, milliseconds(0));
    SolverOptions options;
    options.cancel = &cancel;
    const std::vector<double> x0 = {1.0, 0.0};
    // 200000 intervals of 0.0005 give each method, even one with little work per step, enough
    // checkpoints to reach the third question.
    auto r = simulate(model, x0, grid(200001, 100.0), InputSeries{}, GetParam(), options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Cancelled);
    EXPECT_EQ(w.calls, 3u);
    EXPECT_TRUE(w.only_on_this_thread());
}

// The last argument turns each method into the suffix of its test name, which GoogleTest requires
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Methods, CancelMethodTest,
                         ::testing::Values(SolverMethod::Euler, SolverMethod::Rk4,
                                           SolverMethod::Rk45, SolverMethod::Midpoint),
                         [](const auto& info) { return solver_method_name(info.param); });

// One output interval: only the checkpoints inside the step can see the stop.
TEST(CancelInsideAStepTest, Rk45StopsBetweenSubsteps) {
    const Model model = load_model(kStiff);
    CountingWatcher w;
    w.stop_at = 2;
    Cancellation cancel(&CountingWatcher::call, &w, milliseconds(0));
    SolverOptions options;
    options.cancel = &cancel;
    // Lifts the limit on substeps so that the run cannot end with that error before the watcher
    // has asked for the stop.
    options.max_substeps = std::numeric_limits<std::uint64_t>::max();
    const std::vector<double> x0 = {0.0};
    // The decay rate of 1000 holds an explicit method to steps of a few thousandths, so this
    // single interval would take hundreds of millions of substeps.
    const std::vector<double> t = {0.0, 1e6};
    auto r = simulate(model, x0, t, InputSeries{}, SolverMethod::Rk45, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Cancelled);
    EXPECT_EQ(w.calls, 2u);
}

TEST(CancelInsideAStepTest, MidpointStopsBetweenNewtonIterations) {
    const Model model = load_model(kCubic);
    CountingWatcher w;
    w.stop_at = 2;
    Cancellation cancel(&CountingWatcher::call, &w, milliseconds(0));
    const SolverOptions options = endless_midpoint(&cancel);
    const std::vector<double> x0 = {1.0};
    const std::vector<double> t = {0.0, 0.1};
    auto r = simulate(model, x0, t, InputSeries{}, SolverMethod::Midpoint, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Cancelled);
    EXPECT_EQ(w.calls, 2u);
}

// Runs that would never end on their own; only the stop ends the batch.
std::vector<std::vector<double>> endless_states(std::size_t n) {
    return std::vector<std::vector<double>>(n, std::vector<double>{1.0});
}

TEST(CancelBatchTest, RequestFromAnotherThreadStopsEveryRun) {
    const Model model = load_model(kCubic);
    Cancellation cancel;
    const SolverOptions options = endless_midpoint(&cancel);
    // More runs than workers, 13 for 4 workers, so some are still waiting when the request arrives
    // and must end as well.
    const auto states = endless_states(3 * ParallelPool::instance().worker_count() + 1);
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(50));
        cancel.request();
    });
    auto r = simulate_batch(model, states, std::nullopt, grid(3, 1.0), InputSeries{},
                            SolverMethod::Midpoint, options);
    // Joined before any assertion, because a failing ASSERT returns from the test and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Cancelled);
}

TEST(CancelBatchTest, CallerWatchesWhileItWaits) {
    const Model model = load_model(kCubic);
    // Covers a batch of one run and one well beyond the number of workers, such as 19 runs for 4
    // workers.
    for (std::size_t n : {std::size_t{1}, 4 * ParallelPool::instance().worker_count() + 3}) {
        // Made anew for each size, so that the count starts at zero and the earlier stop does not
        // carry over.
        CountingWatcher w;
        w.stop_at = 2;
        Cancellation cancel(&CountingWatcher::call, &w, milliseconds(5));
        const SolverOptions options = endless_midpoint(&cancel);
        auto r = simulate_batch(model, endless_states(n), std::nullopt, grid(3, 1.0),
                                InputSeries{}, SolverMethod::Midpoint, options);
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().kind(), SimError::Kind::Cancelled) << n;
        EXPECT_EQ(w.calls, 2u) << n;
        // The runs on pool threads share this Cancellation, yet the watcher is called on the
        // thread that made it, here the one waiting for the batch.
        EXPECT_TRUE(w.only_on_this_thread()) << n;
    }
}

TEST(CancelBatchTest, PoolWorksAfterACancelledBatch) {
    const Model model = load_model(kOscillator);
    Cancellation cancel;
    cancel.request();
    SolverOptions cancelled;
    cancelled.cancel = &cancel;
    // Nine equal states, so one single run serves as the reference for each result of the batch.
    const std::vector<std::vector<double>> states(9, std::vector<double>{1.0, 0.5});
    const std::vector<double> t = grid(101, 2.0);
    auto r = simulate_batch(model, states, std::nullopt, t, InputSeries{}, SolverMethod::Rk4,
                            cancelled);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Cancelled);

    // Uses the same process-wide pool without a Cancellation; a stop left over from the first
    // batch would show up here as an error or as different bits.
    auto again = simulate_batch(model, states, std::nullopt, t, InputSeries{}, SolverMethod::Rk4,
                                SolverOptions{});
    ASSERT_TRUE(again.ok());
    auto single = simulate(model, states[0], t, InputSeries{}, SolverMethod::Rk4, SolverOptions{});
    ASSERT_TRUE(single.ok());
    for (const SimResult& run : again.value()) EXPECT_TRUE(same_bits(run.x, single.value().x));
}

}  // namespace
}  // namespace velmo

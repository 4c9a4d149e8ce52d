// Batch simulation on the pool: results in run order equal to single
// simulations, the reported error, parameter sets on private copies, and use
// from several threads and from a forked child.

#ifndef _WIN32  // fork() is POSIX only
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include "fork_wait.hpp"
#endif
#include "pool_warm_up.hpp"
#include "backend_choice.hpp"
#include "model/model.hpp"
#include "solver/parallel_pool.hpp"
#include "solver/simulate.hpp"

namespace velmo {
namespace {

// Throws instead of using an ASSERT macro: those macros return from a void function, and this one
// must return a Model. GoogleTest reports the exception as a failure of the running test, with the
// loader's message in it.
Model load_model(std::string_view text) {
    auto m = Model::from_json(text, velmo::testing::load_options());
    if (!m.ok()) throw std::runtime_error("test model did not load: " + m.error().message);
    return std::move(m).value();
}

// x0' = x1, x1' = -p0*x0 - p1*x1 + u; H = (p0*x0^2 + x1^2)/2; one port with
// output x1 and value u.
constexpr const char* kDampedOscillator =
    R"({"n_states": 2, "n_inputs": 1, "n_params": 2, "param_values": [4.0, 0.3],
        "rhs": [["ref", 1],
                ["add", ["sub", ["neg", ["mul", ["ref", 3], ["ref", 0]]],
                                ["mul", ["ref", 4], ["ref", 1]]],
                        ["ref", 2]]],
        "energy": ["mul", ["const", 0.5],
                   ["add", ["mul", ["ref", 3], ["mul", ["ref", 0], ["ref", 0]]],
                           ["mul", ["ref", 1], ["ref", 1]]]],
        "port_outputs": [["ref", 1]], "port_values": [["ref", 2]],
        "outputs": [["ref", 0]], "output_names": ["position"]})";

constexpr std::size_t kRuns = 37;  // several sub-ranges per worker, unevenly split

// Compares representations, not values, so it is stricter than ==: 0.0 and -0.0 differ, while two
// NaNs with the same bits match. The empty check comes before memcmp because the data pointer of
// an empty span may be null, which memcmp does not allow even for zero bytes.
bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Empty string when equal, else what differs.
std::string compare(const SimResult& a, const SimResult& b) {
    // Collects the name of each differing part instead of stopping at the first, so a failing
    // EXPECT_EQ against "" prints for example " x energy" and shows at once how far the two
    // results diverge.
    std::string d;
    if (!same_bits(a.t, b.t)) d += " t";
    if (!same_bits(a.x, b.x)) d += " x";
    if (!same_bits(a.u, b.u)) d += " u";
    if (!same_bits(a.energy, b.energy)) d += " energy";
    if (!same_bits(a.supplied_power, b.supplied_power)) d += " supplied_power";
    if (!same_bits(a.outputs, b.outputs)) d += " outputs";
    // The counters must match too. Equal states with a different number of rejected steps or
    // Newton iterations would mean that the batch took another path through the solver than the
    // single run.
    if (a.stats.steps != b.stats.steps || a.stats.rhs_evals != b.stats.rhs_evals ||
        a.stats.newton_iterations != b.stats.newton_iterations ||
        a.stats.jacobian_evals != b.stats.jacobian_evals ||
        a.stats.rejected_steps != b.stats.rejected_steps)
        d += " stats";
    if (a.method != b.method) d += " method";
    return d;
}

// The options the Python method passes.
SolverOptions batch_options() {
    SolverOptions o;
    o.record_outputs = false;
    // The tests below compare energies as well as states, and batch_into hands over an energy
    // buffer to be filled, so recording stays on.
    o.record_energy = true;
    return o;
}

// Each time is a product, not a running sum, so rounding errors do not build up along the grid.
// grid(11, 0.1) holds 11 points from 0 to 1.0, that is ten intervals, and its second point is
// exactly the literal 0.1.
std::vector<double> grid(std::size_t n, double dt) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = dt * static_cast<double>(i);
    return t;
}

// Every run gets its own starting point, so a result stored under the wrong run shows up. Run 0
// starts at {1.0, -0.5} and run 5 at about {1.5, -0.35}. Both entries stay finite for any n used
// here, and their number matches the two states of the oscillator.
std::vector<std::vector<double>> initial_states(std::size_t n) {
    std::vector<std::vector<double>> x0s;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(i);
        x0s.push_back({1.0 + 0.1 * s, -0.5 + 0.03 * s});
    }
    return x0s;
}

// Each set is {p0, p1} of the oscillator: run 0 gets {1.0, 0.0}, which has no damping, and run 36
// about {19.0, 1.8}. Both values grow with the index, so no two runs share a set. An n of zero
// gives an empty list, which the count tests use.
std::vector<std::vector<double>> parameter_sets(std::size_t n) {
    std::vector<std::vector<double>> ps;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(i);
        ps.push_back({1.0 + 0.5 * s, 0.05 * s});
    }
    return ps;
}

// What the batch must reproduce for run i: one simulation of the model (or
// of a copy holding the run's parameters).
Result<SimResult, SimError> single_run(const Model& model, const std::vector<double>& x0,
                                       const std::vector<double>* params,
                                       std::span<const double> t, const InputSeries& inputs,
                                       SolverMethod method) {
    if (params == nullptr) return simulate(model, x0, t, inputs, method, batch_options());
    // The parameters go into a local copy, so the model passed in keeps its own values for the
    // next run and for tests that compare against it afterwards.
    Model copy(model);
    copy.set_param_values(*params);
    return simulate(copy, x0, t, inputs, method, batch_options());
}

// The batch that writes states and energies into caller buffers.
struct IntoResult {
    Result<void, SimError> status;
    std::vector<double> x, energy;
};

// Allocates both buffers in the layout the batch writes: one block per run, one after the other.
// With 37 runs, 21 grid points and 2 states, x holds 37 * 21 * 2 = 1554 values and energy 37 * 21
// = 777. The status must be checked before the buffers are read, since they come back even when
// the batch fails.
IntoResult batch_into(const Model& model, const std::vector<std::vector<double>>& x0s,
                      const std::optional<std::vector<std::vector<double>>>& ps,
                      const std::vector<double>& t, const InputSeries& inputs,
                      SolverMethod method) {
    IntoResult r;
    // The filler makes a block that was never written differ from the expected results, where
    // zeros could pass for a state at rest.
    r.x.assign(x0s.size() * t.size() * model.n_states(), -1.0);
    r.energy.assign(x0s.size() * t.size(), -1.0);
    r.status = simulate_batch_into(model, x0s, ps, t, inputs, method, batch_options(), r.x,
                                   r.energy);
    return r;
}

// ---- results --------------------------------------------------------------------

struct MatchCase {
    SolverMethod method;
    bool with_params;
    InputInterp interp;
};

class BatchMatchesSimulate : public ::testing::TestWithParam<MatchCase> {};

TEST_P(BatchMatchesSimulate, RunByRunInRunOrder) {
    const MatchCase& c = GetParam();
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(21, 0.05);
    // The model has one input, so the series needs exactly one value per grid point. InputSeries
    // only views this vector through a span, so rows has to stay alive and unchanged until the
    // last simulation below has finished.
    std::vector<double> rows(t.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.7 * static_cast<double>(i));
    const InputSeries inputs{std::span<const double>(rows), c.interp};
    const auto x0s = initial_states(kRuns);
    std::optional<std::vector<std::vector<double>>> ps;
    // Without parameter sets the optional stays empty, and each run uses the model's own values
    // {4.0, 0.3}. An empty list would be something else: a count of zero sets, which does not
    // match 37 runs.
    if (c.with_params) ps = parameter_sets(kRuns);

    auto batch = simulate_batch(model, x0s, ps, t, inputs, c.method, batch_options());
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result. The ASSERT form matters as well: the lines after it dereference the
    // batch.
    ASSERT_TRUE(batch.ok()) << batch.error().display();
    ASSERT_EQ(batch->size(), kRuns);
    for (std::size_t i = 0; i < kRuns; ++i) {
        auto expected =
            single_run(model, x0s[i], c.with_params ? &(*ps)[i] : nullptr, t, inputs, c.method);
        ASSERT_TRUE(expected.ok()) << expected.error().display();
        EXPECT_EQ(compare((*batch)[i], *expected), "") << "run " << i;
    }
    // Runs really differ from each other, so order mistakes cannot hide.
    EXPECT_NE(compare((*batch)[0], (*batch)[1]), "");

    // Writing into caller buffers gives the same states and energies, run i
    // at block i.
    const IntoResult into = batch_into(model, x0s, ps, t, inputs, c.method);
    ASSERT_TRUE(into.status.ok()) << into.status.error().display();
    // Number of state values in one run's block: 21 grid points * 2 states = 42. Run 1 therefore
    // owns x[42] to x[83], while its energies, one per grid point, are energy[21] to energy[41].
    const std::size_t xs = t.size() * model.n_states();
    for (std::size_t i = 0; i < kRuns; ++i) {
        const std::vector<double> x(into.x.begin() + i * xs, into.x.begin() + (i + 1) * xs);
        const std::vector<double> e(into.energy.begin() + i * t.size(),
                                    into.energy.begin() + (i + 1) * t.size());
        EXPECT_TRUE(same_bits(x, (*batch)[i].x)) << "run " << i;
        EXPECT_TRUE(same_bits(e, (*batch)[i].energy)) << "run " << i;
    }
}

// Every solver method occurs, and Rk45 and Midpoint occur both with and without parameter sets, so
// the shared model and the private copies are both exercised for them. Hold and Linear are mixed
// in, because the input series is shared by all runs of a batch.
INSTANTIATE_TEST_SUITE_P(
    Methods, BatchMatchesSimulate,
    ::testing::Values(MatchCase{SolverMethod::Euler, false, InputInterp::Hold},
                      MatchCase{SolverMethod::Rk4, true, InputInterp::Linear},
                      MatchCase{SolverMethod::Rk45, false, InputInterp::Linear},
                      MatchCase{SolverMethod::Rk45, true, InputInterp::Hold},
                      MatchCase{SolverMethod::Midpoint, false, InputInterp::Hold},
                      MatchCase{SolverMethod::Midpoint, true, InputInterp::Linear}));

// The smallest batch that does any work: one run leaves nothing to divide among workers and must
// still give a list of one result with the same bits. It also covers a default InputSeries, which
// carries no rows.
TEST(Batch, SingleRunEqualsSimulate) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(11, 0.1);
    const std::vector<std::vector<double>> x0s{{0.2, 0.1}};
    auto batch = simulate_batch(model, x0s, std::nullopt, t, InputSeries{}, SolverMethod::Rk45,
                                batch_options());
    ASSERT_TRUE(batch.ok()) << batch.error().display();
    ASSERT_EQ(batch->size(), 1u);
    auto expected = single_run(model, x0s[0], nullptr, t, InputSeries{}, SolverMethod::Rk45);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(compare((*batch)[0], *expected), "");
}

// Simulates once before and once after a batch that gives each run other parameters. If a worker
// wrote its set into the shared model, either the parameter check or the second simulation would
// show it.
TEST(Batch, ParameterSetsLeaveTheSharedModelAlone) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(11, 0.1);
    const std::vector<double> x0{0.4, 0.0};
    auto before = simulate(model, x0, t, InputSeries{}, SolverMethod::Rk4, batch_options());
    ASSERT_TRUE(before.ok());

    auto batch = simulate_batch(model, initial_states(kRuns), parameter_sets(kRuns), t,
                                InputSeries{}, SolverMethod::Rk4, batch_options());
    ASSERT_TRUE(batch.ok()) << batch.error().display();

    // These are the literal param_values of the JSON text, so the check does not depend on a value
    // read earlier from the same model.
    EXPECT_EQ(model.param_values(), (std::vector<double>{4.0, 0.3}));
    auto after = simulate(model, x0, t, InputSeries{}, SolverMethod::Rk4, batch_options());
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(compare(*before, *after), "");
}

// ---- argument checks ------------------------------------------------------------

struct CountCase {
    std::size_t n;
    std::size_t m;
    const char* message;
};

class BatchCountMismatch : public ::testing::TestWithParam<CountCase> {};

TEST_P(BatchCountMismatch, FailsBeforeAnyRun) {
    const CountCase& c = GetParam();
    const Model model = load_model(kDampedOscillator);
    // A grid the driver would reject: the count check must come first.
    const std::vector<double> t{0.0};
    auto r = simulate_batch(model, initial_states(c.n), parameter_sets(c.m), t, InputSeries{},
                            SolverMethod::Midpoint, batch_options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::InvalidInput);
    EXPECT_EQ(r.error().display(), c.message);
}

// The last two cases mark the edges. Zero runs with three sets is an error, although zero runs
// alone succeed. Zero sets for 12 runs is also an error, because an empty list is still a list of
// sets and differs from passing std::nullopt.
INSTANTIATE_TEST_SUITE_P(Cases, BatchCountMismatch,
                         ::testing::Values(CountCase{3, 2, "3 initial states but 2 parameter sets"},
                                           CountCase{2, 3, "2 initial states but 3 parameter sets"},
                                           CountCase{0, 3, "0 initial states but 3 parameter sets"},
                                           CountCase{12, 0,
                                                     "12 initial states but 0 parameter sets"}));

struct ParamLengthCase {
    std::size_t length;
    const char* message;
};

class BatchParamLength : public ::testing::TestWithParam<ParamLengthCase> {};

// All 37 sets have the same wrong length, so the message is the same whichever run reports first,
// and an exact comparison is possible although the runs share a pool. The model must also come out
// with its parameters unchanged.
TEST_P(BatchParamLength, EveryRunFailsWithTheLength) {
    const ParamLengthCase& c = GetParam();
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(5, 0.1);
    std::vector<std::vector<double>> ps(kRuns, std::vector<double>(c.length, 1.0));
    auto r = simulate_batch(model, initial_states(kRuns), ps, t, InputSeries{},
                            SolverMethod::Euler, batch_options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::InvalidInput);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(model.param_values(), (std::vector<double>{4.0, 0.3}));
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchParamLength,
                         ::testing::Values(ParamLengthCase{1, "expected 2 parameter values, got 1"},
                                           ParamLengthCase{3, "expected 2 parameter values, got 3"},
                                           ParamLengthCase{0, "expected 2 parameter values, got 0"}));

// The single-point grid and the three input rows do not fit each other and would be rejected for a
// real run. Success here shows that an empty batch returns before either is examined.
TEST(Batch, NoRunsReturnsAnEmptyListWithoutLookingAtGridOrInputs) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> bad_grid{1.0};
    const std::vector<double> bad_rows{1.0, 2.0, 3.0};
    const InputSeries inputs{std::span<const double>(bad_rows), InputInterp::Linear};
    auto r = simulate_batch(model, {}, std::nullopt, bad_grid, inputs, SolverMethod::Midpoint,
                            batch_options());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(r->empty());

    // No runs and no parameter sets match as well.
    auto r2 = simulate_batch(model, {}, std::vector<std::vector<double>>{}, bad_grid, inputs,
                             SolverMethod::Midpoint, batch_options());
    ASSERT_TRUE(r2.ok()) << r2.error().display();
    EXPECT_TRUE(r2->empty());
}

// The run counts are fine here, so the failure has to come from the grid check. Two equal
// neighbours are enough to fail, since strictly increasing excludes equality. All four runs share
// the grid, so each would report the same text.
TEST(Batch, DriverArgumentErrorsComeFromTheRuns) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t{0.0, 0.5, 0.5};
    auto r = simulate_batch(model, initial_states(4), std::nullopt, t, InputSeries{},
                            SolverMethod::Euler, batch_options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "the time grid must be strictly increasing (t[2] = 0.5 after t[1] = 0.5)");
}

// The failure a batch of runs of any lengths reports before any run, from
// the size checks a caller makes (check_batch_shape): the first faulty run
// in run order.
Result<void, SimError> check_batch(
    const Model& model, const std::vector<std::vector<double>>& initial_states,
    const std::optional<std::vector<std::vector<double>>>& parameter_sets,
    std::span<const double> t, const InputSeries& inputs) {
    const std::size_t n = initial_states.size();
    BatchShape shape;
    shape.runs = n;
    // The field is set only when sets were passed, so that "no sets" and "zero sets" remain
    // distinct for the check.
    if (parameter_sets.has_value()) shape.parameter_sets = parameter_sets->size();
    if (inputs.rows) shape.input_len = inputs.rows->size();
    // With no runs, or with unequal counts, there is no pairing of states and sets to walk
    // through. The counts alone decide the outcome, so a single call is made with the per-run
    // lengths left unset.
    if (n == 0 || (parameter_sets.has_value() && parameter_sets->size() != n)) {
        return check_batch_shape(model, shape, t);
    }
    // Run 0 meets every check. The grid and the inputs are shared, so a later
    // run can only differ in its parameter count and initial state; it is
    // checked against the first two grid points alone, which run 0 passed.
    for (std::size_t i = 0; i < n; ++i) {
        shape.state_len = initial_states[i].size();
        if (parameter_sets.has_value()) shape.params_len = (*parameter_sets)[i].size();
        // From run 1 on the grid passed below is cut to two points, so the input length must no
        // longer be compared with it. For 3 grid points and 3 input values, run 1 would otherwise
        // be told that 2 values were expected.
        if (i == 1) shape.input_len.reset();
        // t.first(2) requires at least two points and is evaluated only for i > 0, so it relies on
        // the full check of run 0 having turned away a shorter grid. Keep the loop returning on
        // the first error, or that guarantee is lost.
        auto checked = check_batch_shape(model, shape, i == 0 ? t : t.first(2));
        if (!checked.ok()) return checked;
    }
    return {};
}

// check_batch finds, before any run, exactly the failure the batch reports.
struct CheckCase {
    const char* name;
    std::size_t runs;
    // Empty means that no sets are passed, and params_len is then ignored. A value gives the
    // number of sets, which may differ from runs on purpose.
    std::optional<std::size_t> n_sets;
    std::size_t params_len;
    std::size_t state_len;
    std::vector<double> t;
    std::vector<double> rows;  // empty: no inputs
    const char* message;       // nullptr: the batch runs
};

class BatchCheck : public ::testing::TestWithParam<CheckCase> {};

// Feeds the same arguments to the check and to the real batch and expects the same verdict and
// text from both. All runs of a case are identical, so the batch has only one possible message
// even though its runs may finish in any order.
TEST_P(BatchCheck, AgreesWithTheBatch) {
    const CheckCase& c = GetParam();
    const Model model = load_model(kDampedOscillator);
    const std::vector<std::vector<double>> x0s(c.runs, std::vector<double>(c.state_len, 0.5));
    std::optional<std::vector<std::vector<double>>> sets;
    if (c.n_sets) sets.emplace(*c.n_sets, std::vector<double>(c.params_len, 1.0));
    InputSeries inputs;
    // Rows are attached only when the case has some, so an empty vector stands for a batch without
    // inputs and not for an input series of length zero.
    if (!c.rows.empty()) inputs.rows = std::span<const double>(c.rows);
    auto checked = check_batch(model, x0s, sets, c.t, inputs);
    auto ran = simulate_batch(model, x0s, sets, c.t, inputs, SolverMethod::Euler, batch_options());
    if (c.message == nullptr) {
        EXPECT_TRUE(checked.ok()) << checked.error().display();
        EXPECT_TRUE(ran.ok()) << ran.error().display();
        return;
    }
    ASSERT_FALSE(checked.ok());
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(checked.error().display(), c.message);
    EXPECT_EQ(ran.error().display(), c.message);
}

// The failing cases form a ladder that fixes the order of the checks. Each one repairs the fault
// reported before it and leaves later ones in place: set count, parameter length, state length,
// grid, inputs. The "grid" case, for example, still has one input value for two grid points, yet
// the grid is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchCheck,
    ::testing::Values(
        CheckCase{"fine", 5, 5, 2, 2, {0.0, 0.5, 1.0}, {1, 2, 3}, nullptr},
        CheckCase{"no_runs", 0, std::nullopt, 2, 2, {1.0}, {1}, nullptr},
        // every fault at once: the set count is reported
        CheckCase{"set_count", 4, 3, 1, 3, {1.0, 0.0}, {1}, "4 initial states but 3 parameter sets"},
        CheckCase{"param_len", 4, 4, 1, 3, {1.0, 0.0}, {1}, "expected 2 parameter values, got 1"},
        CheckCase{"state_len", 4, 4, 2, 3, {1.0, 0.0}, {1},
                  "initial state has 3 entries, the model has 2 states"},
        CheckCase{"grid", 4, std::nullopt, 2, 2, {1.0, 0.0}, {1},
                  "the time grid must be strictly increasing (t[1] = 0 after t[0] = 1)"},
        CheckCase{"inputs", 4, std::nullopt, 2, 2, {0.0, 1.0}, {1},
                  "inputs must be len(t) x n_inputs = 2 x 1 = 2 values, got 1"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Runs 0 to 3 are valid, so the loop in check_batch has to get past run 0 and the shortened grid
// to find the third entry in run 4. Checking only the first run would miss it.
TEST(Batch, CheckFindsALaterRunsFaultyState) {
    const Model model = load_model(kDampedOscillator);
    std::vector<std::vector<double>> x0s(6, std::vector<double>(2, 0.0));
    x0s[4].push_back(1.0);
    const std::vector<double> t{0.0, 1.0};
    auto checked = check_batch(model, x0s, std::nullopt, t, InputSeries{});
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().display(), "initial state has 3 entries, the model has 2 states");
}

// ---- failing runs -------------------------------------------------------------

struct FailureCase {
    const char* name;
    SolverMethod method;
    bool with_params;
    // Spoils run 5 (initial state or parameter set).
    void (*spoil)(std::vector<double>& x0, std::vector<double>& params);
    SimError::Kind kind;
    // The exact text expected; with nullptr the test only requires the text to match that of the
    // single run.
    const char* display;
};

class BatchFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BatchFailure, TheFailingRunsErrorAndNoResults) {
    const FailureCase& c = GetParam();
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(11, 0.1);
    auto x0s = initial_states(kRuns);
    auto ps = parameter_sets(kRuns);
    // Spoiling has to come before the sets are copied into params below, otherwise the batch would
    // run with the intact values. Both vectors are always passed, but a change to the set has no
    // effect in a case without parameters.
    c.spoil(x0s[5], ps[5]);
    std::optional<std::vector<std::vector<double>>> params;
    if (c.with_params) params = ps;
    auto r = simulate_batch(model, x0s, params, t, InputSeries{}, c.method, batch_options());
    ASSERT_FALSE(r.ok());
    // Run 5 on its own fails the same way.
    auto alone =
        single_run(model, x0s[5], c.with_params ? &ps[5] : nullptr, t, InputSeries{}, c.method);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(r.error().kind(), alone.error().kind());
    EXPECT_EQ(r.error().display(), alone.error().display());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.display != nullptr) {
        EXPECT_EQ(r.error().display(), c.display);
    }
    // The variant that writes into caller buffers must report the same error, so the two entry
    // points cannot drift apart in how they fail.
    const IntoResult into = batch_into(model, x0s, params, t, InputSeries{}, c.method);
    ASSERT_FALSE(into.status.ok());
    EXPECT_EQ(into.status.error().display(), alone.error().display());
}

// The reported times follow from where the bad value enters. A NaN initial state is already
// non-finite at t = 0. An infinite p0 leaves the initial state finite, and the first Euler step
// turns x1 into minus infinity, hence t = 0.1. With p1 = 1e16 the velocity decays on a scale of
// about 1e-16, far too short for the adaptive step of Rk45.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchFailure,
    ::testing::Values(
        FailureCase{"nan_initial_state", SolverMethod::Rk4, false,
                    [](std::vector<double>& x0, std::vector<double>&) {
                        x0[1] = std::numeric_limits<double>::quiet_NaN();
                    },
                    SimError::Kind::NonFinite, "the state became non-finite at t = 0"},
        FailureCase{"diverging_parameters", SolverMethod::Euler, true,
                    [](std::vector<double>&, std::vector<double>& p) {
                        p[0] = std::numeric_limits<double>::infinity();
                    },
                    SimError::Kind::NonFinite, "the state became non-finite at t = 0.1"},
        FailureCase{"short_initial_state", SolverMethod::Midpoint, true,
                    [](std::vector<double>& x0, std::vector<double>&) { x0.pop_back(); },
                    SimError::Kind::InvalidInput,
                    "initial state has 1 entries, the model has 2 states"},
        FailureCase{"rk45_stiff", SolverMethod::Rk45, true,
                    [](std::vector<double>&, std::vector<double>& p) { p[1] = 1e16; },
                    SimError::Kind::NoConvergence,
                    "the implicit step at t = 0 did not converge: the adaptive step collapsed; "
                    "the right-hand side may be discontinuous or stiff"}),
    [](const auto& info) { return std::string(info.param.name); });

// Run 3 has a NaN and run 30 has one entry too many. Which of them is reported may depend on how
// the workers are scheduled, so either text is accepted, and 20 rounds give different schedules a
// chance to occur.
TEST(Batch, SeveralFailuresReportOneOfThem) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(11, 0.1);
    auto x0s = initial_states(kRuns);
    x0s[3][0] = std::numeric_limits<double>::quiet_NaN();
    x0s[30].push_back(1.0);
    for (int round = 0; round < 20; ++round) {
        auto r = simulate_batch(model, x0s, std::nullopt, t, InputSeries{}, SolverMethod::Rk4,
                                batch_options());
        ASSERT_FALSE(r.ok());
        const std::string d = r.error().display();
        EXPECT_TRUE(d == "the state became non-finite at t = 0" ||
                    d == "initial state has 3 entries, the model has 2 states")
            << d;
    }
}

// ---- failures named and failures alone -------------------------------------------

// Runs 4, 17 and 31 diverge (non-finite initial state); the others are fine.
constexpr std::size_t kPlanted[] = {4, 17, 31};

std::vector<std::vector<double>> states_with_planted_failures() {
    auto x0s = initial_states(kRuns);
    for (std::size_t i : kPlanted) x0s[i][0] = std::numeric_limits<double>::quiet_NaN();
    return x0s;
}

// Without runs_fail_alone one failing run fails the whole batch. The report then names that run in
// failed_run and leaves run_failures empty. Any of the three planted runs may be named, since the
// order in which workers meet them is not fixed.
TEST(Batch, AFailedBatchNamesTheRunOfItsError) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(11, 0.1);
    const auto x0s = states_with_planted_failures();
    std::vector<double> x(kRuns * t.size() * 2), energy(kRuns * t.size());
    for (int round = 0; round < 10; ++round) {
        // A fresh report in each round, so a run number left from the round before cannot satisfy
        // the checks.
        BatchReport report;
        auto r = simulate_batch_into(model, x0s, std::nullopt, t, InputSeries{},
                                     SolverMethod::Rk4, batch_options(), x, energy,
                                     BatchControl{}, report);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(report.failed_run.has_value());
        const std::size_t run = *report.failed_run;
        EXPECT_TRUE(run == 4 || run == 17 || run == 31) << run;
        EXPECT_TRUE(report.run_failures.empty());
    }
}

struct AloneCase {
    const char* name;
    SolverMethod method;
    bool with_params;
    std::size_t max_workers;
};

class BatchFailsAlone : public ::testing::TestWithParam<AloneCase> {};

// With runs_fail_alone the batch succeeds as a whole although three runs diverge. Each failure is
// listed with its run index, the rows of that run become NaN, and every other run must keep the
// bits of a single simulation.
TEST_P(BatchFailsAlone, FailedRowsAreNanAndTheOthersAreSingleRuns) {
    const AloneCase& c = GetParam();
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(11, 0.1);
    const auto x0s = states_with_planted_failures();
    std::optional<std::vector<std::vector<double>>> ps;
    if (c.with_params) ps = parameter_sets(kRuns);
    // Uninitialised result memory is what the module hands over: a failed
    // run's rows must not keep it.
    std::vector<double> x(kRuns * t.size() * 2, 12345.0), energy(kRuns * t.size(), 12345.0);
    // Atomic because the runs are counted from pool threads. The control holds only a pointer to
    // it, so it must outlive the call. Failed runs count as ended too, which is why 37 is expected
    // and not 34.
    std::atomic<std::uint64_t> ended{0};
    BatchControl control;
    control.runs_fail_alone = true;
    control.max_workers = c.max_workers;
    control.runs_ended = &ended;
    BatchReport report;
    auto r = simulate_batch_into(model, x0s, ps, t, InputSeries{}, c.method, batch_options(), x,
                                 energy, control, report);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(report.failed_run.has_value());
    EXPECT_EQ(ended.load(), kRuns);
    ASSERT_EQ(report.run_failures.size(), std::size(kPlanted));
    const std::size_t xs = t.size() * 2;
    // The failures are expected in ascending run order, 4, 17, 31, even though several workers may
    // meet them in another order.
    for (std::size_t k = 0; k < std::size(kPlanted); ++k) {
        EXPECT_EQ(report.run_failures[k].first, kPlanted[k]);
        EXPECT_EQ(report.run_failures[k].second.display(), "the state became non-finite at t = 0");
    }
    for (std::size_t i = 0; i < kRuns; ++i) {
        const std::vector<double> xi(x.begin() + i * xs, x.begin() + (i + 1) * xs);
        const std::vector<double> ei(energy.begin() + i * t.size(),
                                     energy.begin() + (i + 1) * t.size());
        // The single run decides which branch applies, so the expected result comes from the
        // solver itself and not from the list of planted runs.
        auto single = single_run(model, x0s[i], ps ? &(*ps)[i] : nullptr, t, InputSeries{},
                                 c.method);
        if (single.ok()) {
            EXPECT_TRUE(same_bits(xi, single->x)) << "run " << i;
            EXPECT_TRUE(same_bits(ei, single->energy)) << "run " << i;
        } else {
            for (double v : xi) EXPECT_TRUE(std::isnan(v)) << "run " << i;
            for (double v : ei) EXPECT_TRUE(std::isnan(v)) << "run " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchFailsAlone,
    ::testing::Values(AloneCase{"rk4_all_workers", SolverMethod::Rk4, false, 0},
                      AloneCase{"midpoint_params_one_worker", SolverMethod::Midpoint, true, 1},
                      AloneCase{"rk45_two_workers", SolverMethod::Rk45, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The worker cap may change how the runs are divided but not a single bit of the results. The caps
// go from one worker to 1000, far more than the 37 runs, to cover both ends. Rk45 is a demanding
// choice, because its step sizes depend on each run's own history.
TEST(Batch, AnyWorkerCapGivesTheSameBits) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(21, 0.05);
    const auto x0s = initial_states(kRuns);
    const auto ps = parameter_sets(kRuns);
    const IntoResult reference = batch_into(model, x0s, ps, t, InputSeries{}, SolverMethod::Rk45);
    ASSERT_TRUE(reference.status.ok());
    for (std::size_t cap : {1, 2, 3, 1000}) {
        std::vector<double> x(reference.x.size()), energy(reference.energy.size());
        BatchControl control;
        control.max_workers = cap;
        BatchReport report;
        auto r = simulate_batch_into(model, x0s, ps, t, InputSeries{}, SolverMethod::Rk45,
                                     batch_options(), x, energy, control, report);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_TRUE(same_bits(x, reference.x)) << "cap " << cap;
        EXPECT_TRUE(same_bits(energy, reference.energy)) << "cap " << cap;
    }
}

// Cancellation is requested before the batch starts, so the outcome does not depend on timing. It
// must end the batch with its own error kind and not be recorded as one more run that failed
// alone, even though three runs would diverge as well.
TEST(Batch, ACancellationStillStopsABatchWhoseRunsFailAlone) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(11, 0.1);
    const auto x0s = states_with_planted_failures();
    Cancellation cancel;
    cancel.request();
    SolverOptions options = batch_options();
    // The options keep only a pointer, so the Cancellation object must live until the batch has
    // returned.
    options.cancel = &cancel;
    std::vector<double> x(kRuns * t.size() * 2), energy(kRuns * t.size());
    BatchControl control;
    control.runs_fail_alone = true;
    BatchReport report;
    auto r = simulate_batch_into(model, x0s, std::nullopt, t, InputSeries{}, SolverMethod::Rk4,
                                 options, x, energy, control, report);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::Cancelled);
}

// ---- threads and processes ----------------------------------------------------------

TEST(Batch, ConcurrentBatchesOnOneModelAgree) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(31, 0.05);
    const auto x0s = initial_states(kRuns);
    const auto ps = parameter_sets(kRuns);
    // Computed before any thread starts, so it comes from a batch without competition. The threads
    // only read it afterwards and need no lock for it.
    auto reference = simulate_batch(model, x0s, ps, t, InputSeries{}, SolverMethod::Midpoint,
                                    batch_options());
    ASSERT_TRUE(reference.ok()) << reference.error().display();

    constexpr int kThreads = 4;
    // One string per thread, allocated before the threads start. Each thread writes only its own
    // element and the vector is never resized, so no mutex is needed. The main thread reads them
    // after the joins.
    std::vector<std::string> problems(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        // k is captured by value because the loop goes on changing its own k while the thread
        // runs. The other captures are references to locals that outlive the joins.
        threads.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round) {
                // Alternate with and without parameter sets on the same model.
                const bool with = (k + round) % 2 == 0;
                // In round 0 threads 0 and 2 pass sets while 1 and 3 do not, and each thread
                // switches from round to round. Batches on private copies and batches on the
                // shared model can therefore overlap, which would expose a parameter leaking into
                // the model.
                auto r = simulate_batch(model, x0s,
                                        with ? std::optional(ps) : std::nullopt, t, InputSeries{},
                                        SolverMethod::Midpoint, batch_options());
                if (!r.ok()) {
                    problems[k] += " failed: " + r.error().display();
                    continue;
                }
                for (std::size_t i = 0; i < kRuns; ++i) {
                    if (with) {
                        const std::string d = compare((*r)[i], (*reference)[i]);
                        if (!d.empty()) problems[k] += " run " + std::to_string(i) + ":" + d;
                    } else if (!same_bits((*r)[i].x,
                                          simulate(model, x0s[i], t, InputSeries{},
                                                   SolverMethod::Midpoint, batch_options())
                                              ->x)) {
                        problems[k] += " run " + std::to_string(i) + " without parameters";
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(problems[k], "") << "thread " << k;
}

#ifndef _WIN32
// fork() copies the memory of the pool but only the calling thread, so the child sees a pool whose
// workers do not exist there. A batch in the child must still finish and give the parent's bits.
TEST(Batch, RunsInAChildForkedAfterABatch) {
    const Model model = load_model(kDampedOscillator);
    const std::vector<double> t = grid(21, 0.05);
    const auto x0s = initial_states(kRuns);
    const auto ps = parameter_sets(kRuns);
    auto parent = simulate_batch(model, x0s, ps, t, InputSeries{}, SolverMethod::Rk45,
                                 batch_options());
    ASSERT_TRUE(parent.ok()) << parent.error().display();
    // The pool's workers should really be running before the fork. Otherwise the child might
    // inherit a pool that had not started, and the difficult case would go untested.
    velmo::testing::wait_until_every_worker_ran(ParallelPool::instance());

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // No gtest assertions in the child: report through the exit status.
        int status = 0;
        // The second round shows that the pool remains usable in the child after its first batch
        // there.
        for (int round = 0; round < 2 && status == 0; ++round) {
            auto child = simulate_batch(model, x0s, ps, t, InputSeries{}, SolverMethod::Rk45,
                                        batch_options());
            if (!child.ok() || child->size() != kRuns) {
                status = 2;
                break;
            }
            for (std::size_t i = 0; i < kRuns; ++i) {
                // Exit status 3 marks differing results and 2 a batch that failed or returned the
                // wrong number of runs, so the value the parent prints tells the two apart.
                if (!compare((*child)[i], (*parent)[i]).empty()) status = 3;
            }
        }
        // _exit ends the child without running atexit handlers or static destructors and without
        // flushing stdio buffers copied from the parent. A plain return would carry on with the
        // rest of the test program in a second process.
        _exit(status);
    }
    EXPECT_EQ(velmo::testing::wait_for_child(pid), 0) << "-1 means the child hung";

    // The parent runs the batch once more, to show that the fork did not disturb its own pool.
    auto again = simulate_batch(model, x0s, ps, t, InputSeries{}, SolverMethod::Rk45,
                                batch_options());
    ASSERT_TRUE(again.ok());
    for (std::size_t i = 0; i < kRuns; ++i) EXPECT_EQ(compare((*again)[i], (*parent)[i]), "");
}
#endif

}  // namespace
}  // namespace velmo

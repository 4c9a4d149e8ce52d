// The simulation driver: argument checks, input interpolation, recording,
// counters and failure reporting.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "solver/simulate.hpp"
#include "solver_test_util.hpp"

namespace velmo {
namespace {

using solver_testing::kDecay;
using solver_testing::kOscillator;
using solver_testing::linear_model;
using solver_testing::load_model;
using solver_testing::values;

// Stands for a bad value both in time grids, where an ordered comparison with it is false, and in
// initial states.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// dx/dt = u - p x, H = x^2/2, one port (output x, value u), output "x".
constexpr std::string_view kPortModel =
    R"({"n_states": 1, "n_inputs": 1, "n_params": 1, "param_values": [2.0],
        "rhs": [["sub", ["ref", 1], ["mul", ["ref", 2], ["ref", 0]]]],
        "energy": ["mul", ["const", 0.5], ["mul", ["ref", 0], ["ref", 0]]],
        "port_outputs": [["ref", 0]], "port_values": [["ref", 1]],
        "outputs": [["ref", 0]], "output_names": ["x"]})";

// dx/dt = u for one input.
constexpr std::string_view kIntegrator =
    R"({"n_states": 1, "n_inputs": 1, "n_params": 0, "param_values": [],
        "rhs": [["ref", 1]]})";

// Two inputs, no states.
constexpr std::string_view kTwoInputs =
    R"({"n_states": 0, "n_inputs": 2, "n_params": 0, "param_values": [], "rhs": []})";

// Fills in defaults so a test names just what it is about: no rows, Hold, Euler and default
// options. The rows are taken by value, so the span built from them stays valid until simulate
// returns; a result kept by the test must not be expected to refer back to them.
Result<SimResult, SimError> run(const Model& model, std::vector<double> x0, std::vector<double> t,
                                std::optional<std::vector<double>> rows = std::nullopt,
                                InputInterp interp = InputInterp::Hold,
                                SolverMethod method = SolverMethod::Euler,
                                const SolverOptions& options = {}) {
    InputSeries inputs;
    inputs.interp = interp;
    // Absent rows and an empty vector are different inputs: nullopt leaves the field unset and
    // means zero inputs, while an empty vector is passed on as a span of length 0. The
    // InputCountEmpty case gets "got 0" because of this distinction.
    if (rows) inputs.rows = std::span<const double>(*rows);
    return simulate(model, x0, t, inputs, method, options);
}

// ---------------------------------------------------------------- argument checks

struct ArgumentCase {
    // Becomes the suffix of the test name, so it has to be unique within the suite and made of
    // letters, digits and underscores.
    std::string label;
    std::string_view doc;
    std::vector<double> x0;
    std::vector<double> t;
    // nullopt runs the model without rows; a vector, even an empty one, is handed over and counted
    // against the grid.
    std::optional<std::vector<double>> rows;
    // Compared with the whole display text, so a change of wording or number format in the driver
    // shows up here.
    std::string message;
};

class SimulateArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// Some cases carry two faults to pin the order of the checks. StateLengthBeforeGrid has a wrong
// state length and a one-point grid and must report the state; GridBeforeInputs has a decreasing
// grid and one value where 2 x 2 = 4 are due, and must report the grid.
TEST_P(SimulateArgumentTest, FirstFailingCheckIsReported) {
    const auto& c = GetParam();
    const Model model = load_model(c.doc);
    auto r = run(model, c.x0, c.t, c.rows);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::InvalidInput);
    EXPECT_EQ(r.error().display(), c.message);
}

// The grid cases pin which pair is named: the first whose right point isn't greater than its left
// one. A NaN fails that comparison on either side, so a leading NaN is reported at t[1]. In
// InfiniteThenFinite the pairs -inf, 1e-7 and 1e-7, inf both pass, and the fault is found at t[3]
// = 3 after inf.
INSTANTIATE_TEST_SUITE_P(
    Checks, SimulateArgumentTest,
    ::testing::Values(
        ArgumentCase{"StateLength", kDecay, {1, 2}, {0, 1}, std::nullopt,
                     "initial state has 2 entries, the model has 1 states"},
        ArgumentCase{"StateLengthBeforeGrid", kDecay, {}, {0}, std::nullopt,
                     "initial state has 0 entries, the model has 1 states"},
        ArgumentCase{"OnePoint", kDecay, {1}, {0}, std::nullopt,
                     "the time grid needs at least two points"},
        ArgumentCase{"NoPoints", kDecay, {1}, {}, std::nullopt,
                     "the time grid needs at least two points"},
        ArgumentCase{"RepeatedPoint", kDecay, {1}, {0, 1, 1}, std::nullopt,
                     "the time grid must be strictly increasing (t[2] = 1 after t[1] = 1)"},
        ArgumentCase{"Decreasing", kDecay, {1}, {0, 0.5, 0.25, 2}, std::nullopt,
                     "the time grid must be strictly increasing (t[2] = 0.25 after t[1] = 0.5)"},
        ArgumentCase{"NaNLast", kDecay, {1}, {0, 0.5, kNaN}, std::nullopt,
                     "the time grid must be strictly increasing (t[2] = NaN after t[1] = 0.5)"},
        ArgumentCase{"NaNFirst", kDecay, {1}, {kNaN, 1}, std::nullopt,
                     "the time grid must be strictly increasing (t[1] = 1 after t[0] = NaN)"},
        ArgumentCase{"InfiniteThenFinite", kDecay, {1}, {-kInf, 1e-7, kInf, 3}, std::nullopt,
                     "the time grid must be strictly increasing (t[3] = 3 after t[2] = inf)"},
        ArgumentCase{"GridBeforeInputs", kTwoInputs, {}, {1, 0}, std::vector<double>{1},
                     "the time grid must be strictly increasing (t[1] = 0 after t[0] = 1)"},
        ArgumentCase{"InputsWithoutInputs", kDecay, {1}, {0, 1}, std::vector<double>{0, 0},
                     "the model has no inputs but inputs were given"},
        ArgumentCase{"InputCount", kTwoInputs, {}, {0, 1, 2}, std::vector<double>(5, 0.0),
                     "inputs must be len(t) x n_inputs = 3 x 2 = 6 values, got 5"},
        ArgumentCase{"InputCountEmpty", kTwoInputs, {}, {0, 1, 2}, std::vector<double>{},
                     "inputs must be len(t) x n_inputs = 3 x 2 = 6 values, got 0"}),
    [](const auto& info) { return info.param.label; });

// With no inputs the expected number of values is zero, so an empty vector fits and isn't refused
// as "inputs were given". The default Euler step of length 1 takes the state from 1 to exactly 0.
TEST(SimulateTest, EmptyRowsForAModelWithoutInputsAreAccepted) {
    const Model model = load_model(kDecay);
    auto r = run(model, {1}, {0, 1}, std::vector<double>{});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(values(r->x), std::vector<double>({1.0, 0.0}));
    EXPECT_TRUE(r->u.empty());
}

struct InitialStateCase {
    // Goes into the second state entry; the first is a plain 0, so a check that looked at the
    // first entry alone would miss it.
    double value;
    // Start of the grid and the time the message must name. The grid ends at 10, so t0 has to stay
    // below that.
    double t0;
    std::string message;
};

class SimulateInitialStateTest : public ::testing::TestWithParam<InitialStateCase> {};

// The bad state must be reported at t0 itself. Were it noticed after a step instead, the message
// would name the interval's end, t = 10.
TEST_P(SimulateInitialStateTest, NonFiniteInitialStateFailsAtTheFirstGridPoint) {
    const Model model = load_model(kOscillator);
    auto r = run(model, {0.0, GetParam().value}, {GetParam().t0, 10});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::NonFinite);
    EXPECT_EQ(r.error().display(), GetParam().message);
}

// The times also pin the number format: -2 has no fraction part and 1e-7 is written out as
// 0.0000001 without an exponent.
INSTANTIATE_TEST_SUITE_P(Values, SimulateInitialStateTest,
                         ::testing::Values(
                             InitialStateCase{kNaN, 0.5, "the state became non-finite at t = 0.5"},
                             InitialStateCase{kInf, -2, "the state became non-finite at t = -2"},
                             InitialStateCase{-kInf, 1e-7,
                                              "the state became non-finite at t = 0.0000001"}));

// ---------------------------------------------------------------- inputs

struct RecordedInputCase {
    std::string label;
    InputInterp interp;
    SolverMethod method;
    // Input recorded at each of the three grid points, which under Hold isn't the same as the rows
    // passed in.
    std::vector<double> u;
    // State at the three grid points, starting from 0; it shows which input value the steps
    // integrated.
    std::vector<double> x;
};

class SimulateRecordedInputTest : public ::testing::TestWithParam<RecordedInputCase> {};

// dx/dt = u on the grid 0, 1, 2 with rows 1, 2, 3.
TEST_P(SimulateRecordedInputTest, InputsRecordedAndSeenByTheSteps) {
    // Both intervals have length 1, so each state increment equals the input the method saw, or
    // its average over the stages. Small integers and halves keep the exact comparison free of
    // rounding.
    const auto& c = GetParam();
    const Model model = load_model(kIntegrator);
    auto r = run(model, {0}, {0, 1, 2}, std::vector<double>{1, 2, 3}, c.interp, c.method);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(values(r->u), c.u);
    EXPECT_EQ(values(r->x), c.x);
}

// Under Hold an interval uses its left row, and the last point repeats the last interval's value,
// so row 3 is never used and u ends in 2. Linear reaches 3 at the end. Euler samples the left edge
// either way: 0 + 1 = 1, then 1 + 2 = 3. Linear midpoint samples the middle: 1.5, then 1.5 + 2.5 =
// 4.
INSTANTIATE_TEST_SUITE_P(
    Interpolations, SimulateRecordedInputTest,
    ::testing::Values(
        RecordedInputCase{"HoldEuler", InputInterp::Hold, SolverMethod::Euler, {1, 2, 2}, {0, 1, 3}},
        RecordedInputCase{"LinearEuler", InputInterp::Linear, SolverMethod::Euler, {1, 2, 3}, {0, 1, 3}},
        RecordedInputCase{"HoldMidpoint", InputInterp::Hold, SolverMethod::Midpoint, {1, 2, 2},
                          {0, 1, 3}},
        RecordedInputCase{"LinearMidpoint", InputInterp::Linear, SolverMethod::Midpoint, {1, 2, 3},
                          {0, 1.5, 4}},
        RecordedInputCase{"HoldRk4", InputInterp::Hold, SolverMethod::Rk4, {1, 2, 2}, {0, 1, 3}}),
    [](const auto& info) { return info.param.label; });

// dx0/dt = u, dx1/dt = u*u: under linear interpolation the rk4 stages must
// see the left row, the middle twice and the right row.
TEST(SimulateTest, Rk4StagesSeeLeftMiddleMiddleRightUnderLinear) {
    // The squared input is what tells the stages apart. On the first interval, middle stages of 10
    // and 30 would give x0 the same weighted sum as 20 and 20, namely 120, but x1 would get 3000
    // instead of 2600.
    const Model model = load_model(
        R"({"n_states": 2, "n_inputs": 1, "n_params": 0, "param_values": [],
            "rhs": [["ref", 2], ["mul", ["ref", 2], ["ref", 2]]]})");
    const std::vector<double> rows{10, 30, 31};
    auto r = run(model, {0, 0}, {0, 0.5, 0.75}, rows, InputInterp::Linear, SolverMethod::Rk4);
    ASSERT_TRUE(r.ok()) << r.error().display();

    // Adds the stages in a fixed order, left to right, because the results are compared exactly
    // and another grouping could round differently in the last bit.
    auto rk4 = [](double x, double dt, double k1, double k2, double k3, double k4) {
        double s = k1 + 2.0 * k2;
        s = s + 2.0 * k3;
        s = s + k4;
        return x + (dt / 6.0) * s;
    };
    auto lin = [](double r0, double r1, double theta) { return (r1 - r0) * theta + r0; };
    // The middle inputs are 20 and 30.5.
    const double m0 = lin(10, 30, 0.5), m1 = lin(30, 31, 0.5);
    const double a0 = rk4(0, 0.5, 10, m0, m0, 30);
    const double b0 = rk4(0, 0.5, 100, m0 * m0, m0 * m0, 900);
    // The second interval starts from the first one's results and has its own length, 0.75 - 0.5 =
    // 0.25, so a step size carried over from the first would be noticed.
    const double a1 = rk4(a0, 0.25, 30, m1, m1, 31);
    const double b1 = rk4(b0, 0.25, 900, m1 * m1, m1 * m1, 961);
    // States are stored point after point, both entries of a point side by side.
    EXPECT_EQ(values(r->x), std::vector<double>({0, 0, a0, b0, a1, b1}));
    EXPECT_EQ(values(r->u), std::vector<double>({10, 30, 31}));
}

// The derivative is the sum of both inputs plus 1, so with zero inputs the state equals the time
// on the grid 0, 1, 3. The zeros are still recorded, 3 points x 2 inputs = 6 values, whichever
// interpolation is set.
TEST(SimulateTest, AbsentRowsGiveZeroInputsEverywhere) {
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 2, "n_params": 0, "param_values": [],
            "rhs": [["add", ["add", ["ref", 1], ["ref", 2]], ["const", 1]]]})");
    for (auto interp : {InputInterp::Hold, InputInterp::Linear}) {
        auto r = run(model, {0}, {0, 1, 3}, std::nullopt, interp, SolverMethod::Rk4);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(values(r->u), std::vector<double>(6, 0.0));
        EXPECT_EQ(values(r->x), std::vector<double>({0, 1, 3}));
    }
}

TEST(SimulateTest, LinearInterpolationUsesTheDocumentedFormula) {
    // Two inputs with values whose interpolation rounds: the recorded inputs
    // at interior points are rows, the last one (s - r)*1 + r.
    const Model model = load_model(kTwoInputs);
    // Stored point after point, two inputs each: (0.1, -3), (0.7, 1e16), (0.3, 1).
    const std::vector<double> rows{0.1, -3, 0.7, 1e16, 0.3, 1};
    auto r = run(model, {}, {0, 1, 2}, rows, InputInterp::Linear, SolverMethod::Euler);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The last value shows the rounding: near 1e16 doubles are 2 apart, so 1 - 1e16 rounds to
    // -1e16 and adding 1e16 gives 0, not the 1 in the row. Returning the row directly at the last
    // point, or using another form of the formula, would break this.
    EXPECT_EQ(values(r->u), std::vector<double>({0.1, -3, 0.7, 1e16, (0.3 - 0.7) * 1.0 + 0.7,
                                         (1.0 - 1e16) * 1.0 + 1e16}));
}

// ---------------------------------------------------------------- recording

struct RecordingCase {
    std::string label;
    // Governs two records at once, the energy and the supplied power.
    bool record_energy;
    bool record_outputs;
};

class SimulateRecordingTest : public ::testing::TestWithParam<RecordingCase> {};

// States and inputs are recorded whatever the flags say; a record that is switched off comes back
// empty rather than filled with zeros.
TEST_P(SimulateRecordingTest, FlagsDecideWhatIsRecorded) {
    const auto& c = GetParam();
    const Model model = load_model(kPortModel);
    SolverOptions opt;
    opt.record_energy = c.record_energy;
    opt.record_outputs = c.record_outputs;
    // Uneven intervals of 0.5, 1 and 0.5; the returned times must be these exact values.
    const std::vector<double> t{0, 0.5, 1.5, 2};
    auto r = run(model, {3}, t, std::vector<double>{1, -1, 4, 8}, InputInterp::Linear,
                 SolverMethod::Rk4, opt);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(values(r->t), t);
    ASSERT_EQ(r->x.size(), 4u);
    ASSERT_EQ(r->u.size(), 4u);
    EXPECT_EQ(r->method, SolverMethod::Rk4);
    EXPECT_EQ(r->energy.size(), c.record_energy ? 4u : 0u);
    EXPECT_EQ(r->supplied_power.size(), c.record_energy ? 4u : 0u);
    EXPECT_EQ(r->outputs.size(), c.record_outputs ? 4u : 0u);
    // The expected values are recomputed from the recorded state and input of the same point, so
    // this checks that the records belong together, not that the trajectory is accurate.
    for (std::size_t i = 0; i < 4; ++i) {
        const double x = r->x[i], u = r->u[i];
        if (c.record_energy) {
            // Grouped as in the model's expression, 0.5 * (x * x), so that exact equality holds.
            EXPECT_EQ(r->energy[i], 0.5 * (x * x)) << i;
            // The model has one port, whose value u times output x is added to a sum starting at
            // zero.
            EXPECT_EQ(r->supplied_power[i], 0.0 + u * x) << i;
        }
        if (c.record_outputs) {
            EXPECT_EQ(r->outputs[i], x) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, SimulateRecordingTest,
                         ::testing::Values(RecordingCase{"Both", true, true},
                                           RecordingCase{"EnergyOnly", true, false},
                                           RecordingCase{"OutputsOnly", false, true},
                                           RecordingCase{"Neither", false, false}),
                         [](const auto& info) { return info.param.label; });

// Outputs stay empty although no flag is changed here, while energy and supplied power still get
// an entry per point. One Euler step of length 1 leaves both states with square 1, so the energy
// goes from 0.5 to 1.
TEST(SimulateTest, ModelWithoutOutputsRecordsNoOutputs) {
    const Model model = load_model(kOscillator);
    auto r = run(model, {1, 0}, {0, 1}, std::nullopt, InputInterp::Hold, SolverMethod::Euler);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(r->outputs.empty());
    EXPECT_EQ(values(r->energy), std::vector<double>({0.5, 0.5 * (1.0 + 1.0)}));
    EXPECT_EQ(values(r->supplied_power), std::vector<double>({0.0, 0.0}));
}

// ---------------------------------------------------------------- failures

struct DivergenceCase {
    std::string label;
    SolverMethod method;
    std::string_view doc;
    // Names the end of the interval whose step produced the bad state, which depends on where the
    // method samples time.
    std::string message;
};

class SimulateDivergenceTest : public ::testing::TestWithParam<DivergenceCase> {};

// Neither model's derivative depends on the state, so the failure is decided by the sampled times
// alone. The interval lengths 1, 1, 0.5, 0.5 keep the start and end of the failing interval
// distinct in the message.
TEST_P(SimulateDivergenceTest, NonFiniteStateFailsAtTheIntervalEnd) {
    const auto& c = GetParam();
    const Model model = load_model(c.doc);
    auto r = run(model, {1}, {0, 1, 2, 2.5, 3}, std::nullopt, InputInterp::Hold, c.method);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::NonFinite);
    EXPECT_EQ(r.error().display(), c.message);
}

// 1/(t - 2) is infinite exactly at t = 2, the start of interval 2.
constexpr std::string_view kPoleAtTwo =
    R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["div", ["const", 1], ["sub", ["ref", 1], ["const", 2]]]]})";
// NaN once t > 1.
constexpr std::string_view kNaNAfterOne =
    R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["where", ["gt", ["ref", 1], ["const", 1]], ["sqrt", ["const", -1]], ["const", 0]]]})";

// Euler samples the left edge. For the pole it gets -0.5 at 0, -1 at 1 and infinity at 2, so the
// state is bad at 2.5. For the NaN model t > 1 is still false at t = 1, and the first bad sample
// is again t = 2. Rk4 and midpoint look inside the interval from 1 to 2, at 1.5, and so fail one
// interval earlier.
INSTANTIATE_TEST_SUITE_P(
    Methods, SimulateDivergenceTest,
    ::testing::Values(
        DivergenceCase{"EulerPole", SolverMethod::Euler, kPoleAtTwo,
                       "the state became non-finite at t = 2.5"},
        DivergenceCase{"EulerNaN", SolverMethod::Euler, kNaNAfterOne,
                       "the state became non-finite at t = 2.5"},
        DivergenceCase{"Rk4NaN", SolverMethod::Rk4, kNaNAfterOne,
                       "the state became non-finite at t = 2"},
        DivergenceCase{"MidpointNaN", SolverMethod::Midpoint, kNaNAfterOne,
                       "the state became non-finite at t = 2"}),
    [](const auto& info) { return info.param.label; });

// A driven, damped oscillator with a piecewise spring: every grid point's
// state and energy written into the caller's buffers (filled with a marker
// first) are simulate's bits, for every method and every source of inputs.
TEST(SimulateTest, SimulateIntoWritesEveryRowSimulateReturns) {
    const Model model = load_model(
        R"({"n_states": 2, "n_inputs": 1, "n_params": 0, "param_values": [],
            "rhs": [["ref", 1],
                    ["sub", ["sub", ["ref", 2], ["mul", ["const", 0.3], ["ref", 1]]],
                     ["pw", ["ref", 0], [-2, -1, 0, 1, 2], [[-1, 0.5, 0], [-0.5, 0.5, 0.25],
                                                           [0, 1, 0], [1, 0.5, -0.25]]]]],
            "energy": ["mul", ["const", 0.5], ["add", ["mul", ["ref", 0], ["ref", 0]],
                                                      ["mul", ["ref", 1], ["ref", 1]]]]})");
    // 41 points from 0 to 5 in steps of 0.125, with one input value for each.
    std::vector<double> t, rows;
    for (int i = 0; i <= 40; ++i) {
        t.push_back(0.125 * i);
        rows.push_back(std::sin(0.3 * i));
    }
    const std::vector<double> x0{0.5, -0.25};
    for (SolverMethod method :
         {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45, SolverMethod::Midpoint}) {
        // Source 0 gives no rows, source 1 holds them and source 2 interpolates them linearly.
        for (int source = 0; source < 3; ++source) {
            InputSeries inputs;
            inputs.interp = source == 2 ? InputInterp::Linear : InputInterp::Hold;
            if (source > 0) inputs.rows = std::span<const double>(rows);
            SolverOptions options;
            // The reference run must have an energy entry per point, since the loop below indexes
            // it by the size of the caller's buffer.
            options.record_energy = true;
            auto whole = simulate(model, x0, t, inputs, method, options);
            ASSERT_TRUE(whole.ok()) << whole.error().display();
            // Two states per point for x and one energy per point. An entry left unwritten keeps
            // the marker and fails the comparison.
            std::vector<double> x(t.size() * 2, -12345.678), energy(t.size(), -12345.678);
            auto into = simulate_into(model, x0, t, inputs, method, options, Trajectory{x, energy});
            ASSERT_TRUE(into.ok()) << into.error().display();
            for (std::size_t i = 0; i < x.size(); ++i) {
                // Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 count as
                // different.
                ASSERT_EQ(std::bit_cast<std::uint64_t>(whole->x[i]), std::bit_cast<std::uint64_t>(x[i]))
                    << "method " << static_cast<int>(method) << ", source " << source << ", value " << i;
            }
            for (std::size_t i = 0; i < energy.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(whole->energy[i]),
                          std::bit_cast<std::uint64_t>(energy[i]))
                    << "method " << static_cast<int>(method) << ", source " << source << ", point " << i;
            }
        }
    }
}

// With no Newton iterations allowed the first implicit step cannot converge. The error carries
// time 0, where that step starts, unlike a non-finite state, which is reported at the interval's
// end.
TEST(SimulateTest, StepFailureIsReturnedAsIs) {
    const Model model = load_model(linear_model(-2.0));
    SolverOptions opt;
    opt.max_newton = 0;
    auto r = run(model, {1}, {0, 0.25, 0.5}, std::nullopt, InputInterp::Hold,
                 SolverMethod::Midpoint, opt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::NoConvergence);
    EXPECT_EQ(r.error().time(), 0.0);
    // Looks for part of the text, so the rest of the wording may change without failing here.
    EXPECT_NE(r.error().text().find("after 0 iterations (tolerance 1.0e-10)"), std::string::npos);
}

// ---------------------------------------------------------------- counters

struct CounterCase {
    std::string label;
    SolverMethod method;
    // Expected cost of one step, multiplied by the 20 intervals in the test.
    std::uint64_t rhs_per_step, newton_per_step, jac_per_step;
};

class SimulateCounterTest : public ::testing::TestWithParam<CounterCase> {};

// 21 points make 20 intervals of 0.05, ending at t = 1. The accuracy bound is set by Euler:
// 0.95^20 is about 0.3585 against exp(-1) = 0.3679, an error of 0.0094, just inside 1e-2. A
// coarser grid would need a wider bound.
TEST_P(SimulateCounterTest, FixedMethodsCountOneStepPerInterval) {
    const auto& c = GetParam();
    const Model model = load_model(linear_model(-1.0));
    std::vector<double> t;
    for (int i = 0; i <= 20; ++i) t.push_back(0.05 * i);
    auto r = run(model, {1}, t, std::nullopt, InputInterp::Hold, c.method);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->stats.steps, 20u);
    EXPECT_EQ(r->stats.rhs_evals, 20 * c.rhs_per_step);
    EXPECT_EQ(r->stats.newton_iterations, 20 * c.newton_per_step);
    EXPECT_EQ(r->stats.jacobian_evals, 20 * c.jac_per_step);
    EXPECT_EQ(r->stats.rejected_steps, 0u);
    EXPECT_NEAR(r->x.back(), std::exp(-1.0), 1e-2);
}

// The explicit methods need no Newton work. The midpoint equation is linear for this model, so one
// iteration with one Jacobian solves it; a nonlinear model could take more. Totals over the run
// are 20, 80 and 60 derivative evaluations.
INSTANTIATE_TEST_SUITE_P(Methods, SimulateCounterTest,
                         ::testing::Values(CounterCase{"Euler", SolverMethod::Euler, 1, 0, 0},
                                           CounterCase{"Rk4", SolverMethod::Rk4, 4, 0, 0},
                                           CounterCase{"Midpoint", SolverMethod::Midpoint, 3, 1, 1}),
                         [](const auto& info) { return info.param.label; });

TEST(SimulateTest, Rk45IsDrivenOncePerInterval) {
    // A zero derivative is accepted in one substep per interval.
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["const", 0]]})");
    // The intervals have lengths 1, 2 and 0.5, and each must be covered by a single substep.
    auto r = run(model, {2}, {0, 1, 3, 3.5}, std::nullopt, InputInterp::Hold, SolverMethod::Rk45);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->method, SolverMethod::Rk45);
    EXPECT_EQ(r->stats.steps, 3u);
    // Seven evaluations in each of three intervals; carrying a stage over from one interval to the
    // next would lower the count.
    EXPECT_EQ(r->stats.rhs_evals, 21u);
    EXPECT_EQ(values(r->x), std::vector<double>(4, 2.0));
}

TEST(SimulateTest, RetriedMidpointStepsCountOnce) {
    // a*dt/2 = 1 makes each full step singular; the halves succeed.
    const Model model = load_model(linear_model(20.0));
    // The full step solves (1 - a*dt/2) x1 = (1 + a*dt/2) x0, whose left factor is 1 - 20 * 0.1 /
    // 2 = 0. With half the step it is 0.5, and each half multiplies the state by 1.5 / 0.5 = 3.
    auto r = run(model, {1}, {0, 0.1, 0.2}, std::nullopt, InputInterp::Hold,
                 SolverMethod::Midpoint);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // An interval counts as one step even when it is done in two halves; the failed full attempt
    // goes into the rejected count, one per interval.
    EXPECT_EQ(r->stats.steps, 2u);
    EXPECT_EQ(r->stats.rejected_steps, 2u);
    // Eight per interval: three for each half, as in the counter case for midpoint, and two for
    // the failed full attempt.
    EXPECT_EQ(r->stats.rhs_evals, 16u);
}

// ---------------------------------------------------------------- accuracy

TEST(SimulateTest, MidpointKeepsTheOscillatorEnergy) {
    const Model model = load_model(kOscillator);
    constexpr int kSteps = 10000;
    std::vector<double> t(kSteps + 1);
    // Computing each time from the index avoids the rounding that repeated addition of 0.01 would
    // pile up over 10000 steps.
    for (int i = 0; i <= kSteps; ++i) t[i] = 0.01 * i;
    auto r = run(model, {1.0, 0.5}, t, std::nullopt, InputInterp::Hold, SolverMethod::Midpoint);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->energy.size(), t.size());
    const double e0 = r->energy[0];
    // 0.5 * (1 + 0.25), exact in binary.
    EXPECT_EQ(e0, 0.625);
    double worst = 0.0;
    // Takes the largest relative deviation over the whole run, so a drift that later cancels out
    // would still be caught. The implicit midpoint rule conserves quadratic energies, which leaves
    // rounding and the Newton tolerance as sources of error.
    for (double e : r->energy) worst = std::max(worst, std::fabs(e - e0) / e0);
    EXPECT_LT(worst, 1e-12);
    // The phase still moves: the state is not simply frozen.
    EXPECT_GT(std::fabs(r->x[2 * kSteps] - 1.0), 0.1);
}

TEST(SimulateTest, Rk4DoesNotKeepTheOscillatorEnergyExactly) {
    // Guards the energy test above against passing trivially.
    const Model model = load_model(kOscillator);
    // Covers the same span as the midpoint test, up to t = 100, in steps ten times as long.
    std::vector<double> t(1001);
    for (int i = 0; i <= 1000; ++i) t[i] = 0.1 * i;
    auto r = run(model, {1.0, 0.5}, t, std::nullopt, InputInterp::Hold, SolverMethod::Rk4);
    ASSERT_TRUE(r.ok());
    // For a linear oscillator of unit frequency rk4 loses a share of about dt^6 / 72 of the energy
    // per step, here 1.4e-8, or some 1.4e-5 over 1000 steps. That is well above the limit, so the
    // test doesn't hinge on rounding.
    EXPECT_GT(std::fabs(r->energy.back() - r->energy[0]) / r->energy[0], 1e-9);
}

}  // namespace
}  // namespace velmo

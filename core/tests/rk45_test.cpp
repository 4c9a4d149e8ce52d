// Adaptive Dormand-Prince integration: tableau, error control, step control,
// failure reports and accuracy.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend_choice.hpp"
#include "model/model.hpp"
#include "common/dormand_prince.hpp"
#include "solver/number_format.hpp"
#include "solver/simulate.hpp"
#include "solver/steps.hpp"

namespace velmo {
namespace {

// ---- the tableau as the test knows it --------------------------------------

constexpr double kC[7] = {0.0, 1.0 / 5.0, 3.0 / 10.0, 4.0 / 5.0, 8.0 / 9.0, 1.0, 1.0};
constexpr double kA[7][6] = {
    {},
    {1.0 / 5.0},
    {3.0 / 40.0, 9.0 / 40.0},
    {44.0 / 45.0, -56.0 / 15.0, 32.0 / 9.0},
    {19372.0 / 6561.0, -25360.0 / 2187.0, 64448.0 / 6561.0, -212.0 / 729.0},
    {9017.0 / 3168.0, -355.0 / 33.0, 46732.0 / 5247.0, 49.0 / 176.0, -5103.0 / 18656.0},
    {35.0 / 384.0, 0.0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0, 11.0 / 84.0},
};
constexpr double kB[7] = {35.0 / 384.0,     0.0,         500.0 / 1113.0, 125.0 / 192.0,
                          -2187.0 / 6784.0, 11.0 / 84.0, 0.0};
constexpr double kBhat[7] = {5179.0 / 57600.0,    0.0,           7571.0 / 16695.0, 393.0 / 640.0,
                             -92097.0 / 339200.0, 187.0 / 2100.0, 1.0 / 40.0};
constexpr double kE[7] = {0.0012326388888888873, 0.0, -0.004252770290506136,
                          0.036979166666666674,  -0.05086379716981132,
                          0.04190476190476192,   -0.025};

double accept_factor(double err) {
    return err == 0.0 ? 5.0 : std::min(5.0, std::max(0.2, 0.9 * std::pow(err, -0.2)));
}
double reject_factor(double err) {
    return std::min(0.9, std::max(0.1, 0.9 * std::pow(err, -0.25)));
}

// ---- models -----------------------------------------------------------------

Model load_model(std::string_view text) {
    auto m = Model::from_json(text, velmo::testing::load_options());
    if (!m.ok()) throw std::runtime_error("test model did not load: " + m.error().message);
    return std::move(m).value();
}

// dx/dt = u: the input function alone decides every stage derivative.
constexpr const char* kInputDriven =
    R"({"n_states": 1, "n_inputs": 1, "n_params": 0, "param_values": [],
        "rhs": [["ref", 1]]})";

// A pendulum pushed by u*cos(t): depends on state, input and time.
constexpr const char* kForcedPendulum =
    R"({"n_states": 2, "n_inputs": 1, "n_params": 0, "param_values": [],
        "rhs": [["ref", 1],
                ["add", ["neg", ["sin", ["ref", 0]]], ["mul", ["ref", 2], ["cos", ["ref", 3]]]]]})";

constexpr const char* kZeroRhs =
    R"({"n_states": 2, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["const", 0], ["const", 0]]})";

constexpr const char* kNoStates =
    R"({"n_states": 0, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": []})";

constexpr const char* kOscillator =
    R"({"n_states": 2, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["ref", 1], ["neg", ["ref", 0]]]})";

constexpr const char* kDecay =
    R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["neg", ["ref", 0]]]})";

// The same decay as the second state, beside a state that never moves.
constexpr const char* kDecayBesideConstant =
    R"({"n_states": 2, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["const", 0], ["neg", ["ref", 1]]]})";

// ---- input functions ----------------------------------------------------------

struct ZeroInput {
    void operator()(double, std::span<double> u) const {
        for (double& v : u) v = 0.0;
    }
};

// Gives u = value[attempt] at one chosen stage of each attempt and 0 at the
// others, and records every fraction it is asked for. The stage is told apart
// by counting calls, seven per attempt.
struct StageScript {
    int stage = 6;                  // zero-based stage that receives the value
    std::vector<double> per_attempt;  // missing attempts get 0
    std::vector<double> thetas;

    void operator()(double theta, std::span<double> u) {
        const std::size_t call = thetas.size();
        thetas.push_back(theta);
        const std::size_t attempt = call / 7;
        const int s = static_cast<int>(call % 7);
        double v = 0.0;
        if (s == stage && attempt < per_attempt.size()) v = per_attempt[attempt];
        u[0] = v;
    }
    double theta(std::size_t attempt, int s) const { return thetas.at(attempt * 7 + s); }
};

SolverOptions options_with(double rtol, double atol) {
    SolverOptions o;
    o.rtol = rtol;
    o.atol = atol;
    return o;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- tableau ----------------------------------------------------------------

TEST(Rk45Tableau, ErrorWeightsAreDifferencesOfTheRoundedWeights) {
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(kB[i] - kBhat[i], kE[i]) << "stage " << i + 1;
    }
    // Formed from the exact fractions the first weight would differ.
    EXPECT_NE(kE[0], 71.0 / 57600.0);
}

// The stepper and the machine code of its attempts share one tableau; it
// must be the one the test knows, to the bit.
TEST(Rk45Tableau, TheEnginesTableauIsTheTestsTableau) {
    namespace dp = dormand_prince;
    ASSERT_EQ(dp::kStages, 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(same_bits(dp::kC[i], kC[i])) << "c " << i;
        EXPECT_TRUE(same_bits(dp::kB[i], kB[i])) << "b " << i;
        EXPECT_TRUE(same_bits(dp::kE[i], kE[i])) << "e " << i;
        for (int j = 0; j < 6; ++j) EXPECT_TRUE(same_bits(dp::kA[i][j], kA[i][j])) << "a " << i << j;
    }
}

// One stage at a time carries a derivative of 1: the new state is that stage's
// fifth-order weight and the error is that stage's error weight, so both
// weight sets are read back one by one.
class Rk45SingleStage : public ::testing::TestWithParam<int> {};

TEST_P(Rk45SingleStage, StateAndErrorComeFromThatStageAlone) {
    const int s = GetParam();
    const Model model = load_model(kInputDriven);
    SolverWorkspace ws(model);
    StageScript script{s, {1.0}, {}};
    InputFn input(script);
    std::vector<double> x{0.0};
    double carried = 0.0;
    // rtol 0 and atol 1 make the error norm the bare error term.
    auto r = rk45_integrate(model, x, 0.0, 1.0, input, options_with(0.0, 1.0), carried, ws);
    ASSERT_TRUE(r.ok()) << r.error().display();

    EXPECT_TRUE(same_bits(x[0], 0.0 + (1.0 * kB[s]) * 1.0)) << x[0];
    const double err = std::abs((1.0 * kE[s]) * 1.0 / 1.0);
    EXPECT_TRUE(same_bits(carried, accept_factor(err) * 1.0)) << carried;
    EXPECT_EQ(ws.stats.steps, 1u);
    EXPECT_EQ(ws.stats.rhs_evals, 7u);
    EXPECT_EQ(ws.stats.rejected_steps, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryStage, Rk45SingleStage, ::testing::Range(0, 7));

// ---- one substep against a computation written out here ------------------------

struct ReferenceCase {
    double t0, t1, rtol, atol;
    std::vector<double> x0;
};

class Rk45ReferenceStep : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(Rk45ReferenceStep, OneAcceptedSubstepMatchesBitForBit) {
    const ReferenceCase& c = GetParam();
    const Model model = load_model(kForcedPendulum);
    const double span = c.t1 - c.t0;
    const double h = span;
    auto u_of = [](double theta) { return 1.0 + theta * theta; };

    // Reference: stages, candidate and error norm in the documented order.
    std::vector<std::vector<double>> k(7);
    std::vector<double> expected_thetas;
    for (int i = 0; i < 7; ++i) {
        std::vector<double> y = c.x0;
        for (int j = 0; j < i; ++j) {
            if (kA[i][j] == 0.0) continue;
            for (std::size_t n = 0; n < y.size(); ++n) y[n] = y[n] + (kA[i][j] * h) * k[j][n];
        }
        const double tau = c.t0 + kC[i] * h;
        const double theta = std::clamp((tau - c.t0) / span, 0.0, 1.0);
        expected_thetas.push_back(theta);
        const std::vector<double> u{u_of(theta)};
        k[i] = model.rhs(y, u, tau);
    }
    std::vector<double> x_new(c.x0.size());
    double err = 0.0;
    for (std::size_t n = 0; n < c.x0.size(); ++n) {
        double cand = c.x0[n];
        double e = 0.0;
        for (int i = 0; i < 7; ++i) {
            cand = cand + (h * kB[i]) * k[i][n];
            e = e + (h * kE[i]) * k[i][n];
        }
        x_new[n] = cand;
        const double scale = c.rtol * std::max(std::abs(c.x0[n]), std::abs(cand)) + c.atol;
        err = std::max(err, std::abs(e / scale));
    }
    // The case must exercise an accepted, unclamped step-size proposal.
    ASSERT_LE(err, 1.0);
    ASSERT_LT(0.9 * std::pow(err, -0.2), 5.0);

    std::vector<double> thetas;
    auto input_fn = [&](double theta, std::span<double> u) {
        thetas.push_back(theta);
        u[0] = u_of(theta);
    };
    InputFn input(input_fn);
    SolverWorkspace ws(model);
    std::vector<double> x = c.x0;
    double carried = 0.0;
    auto r = rk45_integrate(model, x, c.t0, c.t1, input, options_with(c.rtol, c.atol), carried,
                            ws);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(ws.stats.steps, 1u);
    EXPECT_EQ(ws.stats.rejected_steps, 0u);
    EXPECT_EQ(ws.stats.rhs_evals, 7u);
    for (std::size_t n = 0; n < x.size(); ++n) {
        EXPECT_TRUE(same_bits(x[n], x_new[n])) << "component " << n << ": " << x[n] << " vs "
                                                << x_new[n];
    }
    EXPECT_TRUE(same_bits(carried, accept_factor(err) * h)) << carried;
    ASSERT_EQ(thetas.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(same_bits(thetas[i], expected_thetas[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, Rk45ReferenceStep,
    ::testing::Values(ReferenceCase{0.5, 0.6, 1e-3, 1e-6, {0.3, -0.2}},
                      ReferenceCase{2.0, 2.25, 1e-2, 1e-4, {1.1, 0.4}},
                      ReferenceCase{-1.0, -0.7, 1e-3, 1e-5, {-0.5, 0.9}}));

// ---- step-size control ---------------------------------------------------------

struct FactorCase {
    const char* name;
    double value;  // derivative at the last stage, whose error weight is -0.025
};

class Rk45Factor : public ::testing::TestWithParam<FactorCase> {};

TEST_P(Rk45Factor, ProposalFollowsTheBoundedFormula) {
    const FactorCase& c = GetParam();
    const Model model = load_model(kInputDriven);
    SolverWorkspace ws(model);
    // Attempt 1 carries the chosen error; any later attempt has none.
    StageScript script{6, {c.value}, {}};
    InputFn input(script);
    std::vector<double> x{0.0};
    double carried = 0.0;
    auto r = rk45_integrate(model, x, 0.0, 1.0, input, options_with(0.0, 1.0), carried, ws);
    ASSERT_TRUE(r.ok()) << r.error().display();

    const double err = std::abs((1.0 * kE[6]) * c.value / 1.0);
    if (err <= 1.0) {
        const double factor = accept_factor(err);
        EXPECT_GE(factor, 0.2);
        EXPECT_LE(factor, 5.0);
        EXPECT_EQ(ws.stats.rejected_steps, 0u);
        EXPECT_EQ(ws.stats.steps, 1u);
        EXPECT_TRUE(same_bits(carried, factor * 1.0)) << carried;
    } else {
        const double factor = reject_factor(err);
        EXPECT_GE(factor, 0.1);
        EXPECT_LE(factor, 0.9);
        EXPECT_EQ(ws.stats.rejected_steps, 1u);
        // The retry starts again at t = 0 with the shortened step.
        EXPECT_TRUE(same_bits(script.theta(1, 0), 0.0));
        EXPECT_TRUE(same_bits(script.theta(1, 1), (0.0 + kC[1] * (factor * 1.0) - 0.0) / 1.0));
        EXPECT_TRUE(same_bits(script.theta(1, 6), factor * 1.0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, Rk45Factor,
    ::testing::Values(FactorCase{"zero_error_grows_fivefold", 0.0},
                      FactorCase{"tiny_error_capped_at_five", 4e-10},
                      FactorCase{"half", 20.0},
                      FactorCase{"exactly_at_the_tolerance", 40.0},
                      FactorCase{"just_rejected", 60.0},
                      FactorCase{"huge_error_floored_at_a_tenth", 4e12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rk45, ZeroDerivativeGrowsTheStepFivefoldPerSubstep) {
    const Model model = load_model(kZeroRhs);
    SolverWorkspace ws(model);
    std::vector<double> thetas;
    auto fn = [&](double theta, std::span<double>) { thetas.push_back(theta); };
    InputFn input(fn);
    std::vector<double> x{1.5, -2.0};

    // Without a carried step the first interval is a single substep.
    double carried = 0.0;
    ASSERT_TRUE(rk45_integrate(model, x, 0.0, 1.0, input, SolverOptions{}, carried, ws).ok());
    EXPECT_EQ(ws.stats.steps, 1u);
    EXPECT_EQ(carried, 5.0);

    // From a short carried step, every substep is five times the previous one
    // until the last is cut to end at t1.
    ws.stats = SimStats{};
    thetas.clear();
    carried = 1e-3;
    ASSERT_TRUE(rk45_integrate(model, x, 0.0, 1.0, input, SolverOptions{}, carried, ws).ok());
    std::vector<double> starts;
    double t = 0.0;
    double h = 1e-3;
    while (t < 1.0 - 1e-14) {
        if (t + h > 1.0) h = 1.0 - t;
        starts.push_back(t);
        t = t + h;
        h = 5.0 * h;
    }
    ASSERT_EQ(starts.size(), 6u);
    EXPECT_EQ(ws.stats.steps, 6u);
    EXPECT_EQ(ws.stats.rhs_evals, 42u);
    EXPECT_EQ(ws.stats.rejected_steps, 0u);
    EXPECT_TRUE(same_bits(carried, h)) << carried;
    ASSERT_EQ(thetas.size(), 42u);
    for (std::size_t a = 0; a < starts.size(); ++a) {
        EXPECT_TRUE(same_bits(thetas[a * 7], starts[a])) << "attempt " << a;
    }
    EXPECT_EQ(x, (std::vector<double>{1.5, -2.0}));
}

TEST(Rk45, ModelWithoutStatesAcceptsEveryAttempt) {
    const Model model = load_model(kNoStates);
    SolverWorkspace ws(model);
    ZeroInput zero;
    InputFn input(zero);
    std::vector<double> x;
    double carried = 0.25;
    // Atol 0 would make any error term infinite; there is none.
    auto r = rk45_integrate(model, x, 0.0, 1.0, input, options_with(0.0, 0.0), carried, ws);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // 0.25, then 0.75 (cut from 1.25).
    EXPECT_EQ(ws.stats.steps, 2u);
    EXPECT_EQ(ws.stats.rhs_evals, 14u);
    EXPECT_EQ(ws.stats.rejected_steps, 0u);
    EXPECT_EQ(carried, 3.75);
}

TEST(Rk45, StageFractionsAreClampedToTheInterval) {
    // From t = 0.23686356470156855 the last substep of [0, 1.3] is cut to
    // h = 1.3 - t, and t + h rounds above 1.3: the last two stages would ask
    // for a fraction just above 1.
    const double t1 = 1.3;
    const double t_mid = 0.23686356470156855;
    const double h_last = t1 - t_mid;
    ASSERT_GT((t_mid + 1.0 * h_last - 0.0) / t1, 1.0);

    const Model model = load_model(kZeroRhs);
    SolverWorkspace ws(model);
    std::vector<double> thetas;
    auto fn = [&](double theta, std::span<double>) { thetas.push_back(theta); };
    InputFn input(fn);
    std::vector<double> x{0.0, 0.0};
    double carried = t_mid;
    ASSERT_TRUE(rk45_integrate(model, x, 0.0, t1, input, SolverOptions{}, carried, ws).ok());
    ASSERT_EQ(thetas.size(), 14u);
    for (double th : thetas) {
        EXPECT_GE(th, 0.0);
        EXPECT_LE(th, 1.0);
    }
    EXPECT_EQ(thetas[12], 1.0);
    EXPECT_EQ(thetas[13], 1.0);
    EXPECT_TRUE(same_bits(thetas[7], t_mid / t1));
}

TEST(Rk45, NanEndTimeEndsTheIntervalAtOnce) {
    const Model model = load_model(kOscillator);
    SolverWorkspace ws(model);
    ZeroInput zero;
    InputFn input(zero);
    std::vector<double> x{0.7, -0.1};
    double carried = 0.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(rk45_integrate(model, x, 0.0, nan, input, SolverOptions{}, carried, ws).ok());
    EXPECT_TRUE(std::isnan(carried));
    EXPECT_EQ(x, (std::vector<double>{0.7, -0.1}));
    EXPECT_EQ(ws.stats.rhs_evals, 0u);
    EXPECT_EQ(ws.stats.steps, 0u);
}

// ---- intervals shorter than the margin --------------------------------------------

struct ShortCase {
    double t0, t1, carried_in, carried_out;
};

class Rk45ShortInterval : public ::testing::TestWithParam<ShortCase> {};

TEST_P(Rk45ShortInterval, IsSkippedAndOnlyTheCarriedStepChanges) {
    const ShortCase& c = GetParam();
    const Model model = load_model(kOscillator);
    SolverWorkspace ws(model);
    int calls = 0;
    auto fn = [&](double, std::span<double>) { ++calls; };
    InputFn input(fn);
    std::vector<double> x{0.7, -0.1};
    double carried = c.carried_in;
    ASSERT_TRUE(rk45_integrate(model, x, c.t0, c.t1, input, SolverOptions{}, carried, ws).ok());
    EXPECT_EQ(x, (std::vector<double>{0.7, -0.1}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ws.stats.steps, 0u);
    EXPECT_EQ(ws.stats.rhs_evals, 0u);
    EXPECT_EQ(ws.stats.rejected_steps, 0u);
    EXPECT_TRUE(same_bits(carried, c.carried_out)) << carried;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rk45ShortInterval,
    ::testing::Values(ShortCase{0.0, 1e-15, 0.0, 1e-15},        // no carried step: span
                      ShortCase{0.0, 1e-15, 0.3, 1e-15},        // longer carried step: span
                      ShortCase{0.0, 1e-15, 4e-16, 4e-16},      // shorter carried step kept
                      ShortCase{0.0, 1e-15, -2.0, 1e-15},       // negative means none
                      ShortCase{5.0, 5.0 + 8e-15, 0.0, (5.0 + 8e-15) - 5.0},
                      ShortCase{1.0, 1.0, 0.5, 0.0}));          // empty interval: min(h_c, 0)

// ---- error estimate -------------------------------------------------------------

TEST(Rk45, InfiniteErrorEstimateIsReportedAtTheAttemptStart) {
    // atol 0 and a state that is 0 before and after the candidate: the last
    // stage's derivative has weight 0 in the candidate but not in the error.
    const Model model = load_model(kInputDriven);
    SolverWorkspace ws(model);
    StageScript script{6, {0.0, 1.0}, {}};
    InputFn input(script);
    std::vector<double> x{0.0};
    double carried = 0.25;
    auto r = rk45_integrate(model, x, 0.0, 1.0, input, options_with(1e-6, 0.0), carried, ws);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::NonFinite);
    EXPECT_EQ(r.error().text(), "the error estimate");
    EXPECT_EQ(r.error().time(), 0.25);
    EXPECT_EQ(r.error().display(), "the error estimate became non-finite at t = 0.25");
    EXPECT_EQ(ws.stats.steps, 1u);
    EXPECT_EQ(ws.stats.rhs_evals, 14u);
    EXPECT_EQ(ws.stats.rejected_steps, 0u);
    EXPECT_EQ(x[0], 0.0);
}

TEST(Rk45, ZeroOverZeroQuotientIsSkipped) {
    // With atol 0 the resting state's quotient is 0/0 in every attempt; the
    // norm must come from the moving state alone, exactly as without it.
    const Model pair = load_model(kDecayBesideConstant);
    const Model single = load_model(kDecay);
    ZeroInput zero;
    InputFn input(zero);
    const SolverOptions opts = options_with(1e-6, 0.0);

    SolverWorkspace ws_pair(pair);
    SolverWorkspace ws_single(single);
    std::vector<double> x_pair{0.0, 1.0};
    std::vector<double> x_single{1.0};
    double carried_pair = 0.0;
    double carried_single = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double t0 = k;
        const double t1 = k + 1;
        auto a = rk45_integrate(pair, x_pair, t0, t1, input, opts, carried_pair, ws_pair);
        auto b = rk45_integrate(single, x_single, t0, t1, input, opts, carried_single, ws_single);
        ASSERT_TRUE(a.ok()) << a.error().display();
        ASSERT_TRUE(b.ok()) << b.error().display();
    }
    EXPECT_EQ(x_pair[0], 0.0);
    EXPECT_TRUE(same_bits(x_pair[1], x_single[0]));
    EXPECT_TRUE(same_bits(carried_pair, carried_single));
    EXPECT_EQ(ws_pair.stats.steps, ws_single.stats.steps);
    EXPECT_EQ(ws_pair.stats.rejected_steps, ws_single.stats.rejected_steps);
    EXPECT_GT(ws_pair.stats.rejected_steps, 0u);  // the control really worked
    EXPECT_NEAR(x_pair[1], std::exp(-3.0), 1e-5);
}

// ---- collapse check --------------------------------------------------------------

// Attempt errors are steered through the last stage's derivative, with
// rtol 0 and atol 1 so that err = |h * -0.025 * value|.
struct CollapseCase {
    const char* name;
    double carried_in;
    // value for each attempt, as a function of that attempt's step h: err
    std::vector<double> errors;
    bool ok;
    int failing_attempt;  // zero-based, when !ok
};

class Rk45Collapse : public ::testing::TestWithParam<CollapseCase> {};

TEST_P(Rk45Collapse, CheckedAsMended) {
    const CollapseCase& c = GetParam();
    const Model model = load_model(kInputDriven);
    SolverWorkspace ws(model);
    // Replay the attempts to know each step and translate the wanted error
    // norm into the stage value that produces it.
    std::vector<double> values;
    std::vector<double> starts;
    double t = 0.0;
    double h = c.carried_in;
    for (double e : c.errors) {
        if (!(t < 1.0 - 1e-14)) break;
        if (t + h > 1.0) h = 1.0 - t;
        starts.push_back(t);
        const double v = e / (h * 0.025);
        values.push_back(v);
        const double err = std::abs((h * kE[6]) * v / 1.0);
        if (err <= 1.0) {
            t = t + h;
            h = accept_factor(err) * h;
        } else {
            h = reject_factor(err) * h;
        }
    }
    StageScript script{6, values, {}};
    InputFn input(script);
    std::vector<double> x{0.0};
    double carried = c.carried_in;
    auto r = rk45_integrate(model, x, 0.0, 1.0, input, options_with(0.0, 1.0), carried, ws);
    if (c.ok) {
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(script.thetas.size(), 7 * starts.size());
        EXPECT_FALSE(t < 1.0 - 1e-14) << "the case should complete the interval";
        return;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::NoConvergence);
    EXPECT_EQ(r.error().text(),
              "the adaptive step collapsed; the right-hand side may be discontinuous or stiff");
    EXPECT_EQ(script.thetas.size(), 7u * (c.failing_attempt + 1));
    // Reported at the current t: after the update when the attempt was accepted.
    const std::size_t next = c.failing_attempt + 1;
    const double expected_t = next < starts.size() ? starts[next] : t;
    EXPECT_TRUE(same_bits(r.error().time(), expected_t)) << r.error().display();
    EXPECT_EQ(r.error().display(),
              "the implicit step at t = " + format_fixed(expected_t) +
                  " did not converge: the adaptive step collapsed; the right-hand side may be "
                  "discontinuous or stiff");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rk45Collapse,
    ::testing::Values(
        // Below the margin but growing: no check, and the interval completes.
        CollapseCase{"tiny_growing_step", 1e-15, std::vector<double>(40, 0.0), true, 0},
        // A last substep of 1.05e-14 accepted near the tolerance proposes about
        // 0.95e-14 < 1e-14, but the interval is complete.
        CollapseCase{"short_last_substep", 1.0 - 1.05e-14, {0.0, 0.99}, true, 0},
        // The same proposal while the interval is not complete collapses.
        CollapseCase{"shrinking_mid_interval", 1.05e-14, {0.99}, false, 0},
        // After a rejection the check always applies: 5e-14 * 0.1 < 1e-14.
        CollapseCase{"rejected", 5e-14, {1e8}, false, 0},
        // A rejection that stays above the margin goes on.
        CollapseCase{"rejected_above_margin", 0.5, {1e8, 0.0, 0.0, 0.0}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rk45, GridWithATinyFirstIntervalSucceeds) {
    // The skipped first interval carries a step of 1e-15 into the second,
    // whose first substep proposes 5e-15, below the margin.
    const Model model = load_model(kZeroRhs);
    SolverWorkspace ws(model);
    ZeroInput zero;
    InputFn input(zero);
    std::vector<double> x{1.0, 2.0};
    double carried = 0.0;
    ASSERT_TRUE(rk45_integrate(model, x, 0.0, 1e-15, input, SolverOptions{}, carried, ws).ok());
    EXPECT_EQ(carried, 1e-15);
    auto r = rk45_integrate(model, x, 1e-15, 1.0, input, SolverOptions{}, carried, ws);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_GT(ws.stats.steps, 10u);

    // The same through the driver, with a moving model.
    const Model decay = load_model(kDecay);
    const std::vector<double> grid{0.0, 1e-15, 1.0};
    const std::vector<double> x0{1.0};
    auto sim = simulate(decay, x0, grid, InputSeries{}, SolverMethod::Rk45, SolverOptions{});
    ASSERT_TRUE(sim.ok()) << sim.error().display();
    EXPECT_NEAR(sim->x[2], std::exp(-1.0), 1e-7);
}

// ---- substep limit ---------------------------------------------------------------

struct LimitCase {
    std::uint64_t max_substeps;
    std::vector<double> errors;  // per attempt, as in Rk45Collapse
    double expected_t;
};

class Rk45SubstepLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Rk45SubstepLimit, ReportsTheLimitAtTheCurrentTime) {
    const LimitCase& c = GetParam();
    const Model model = load_model(kInputDriven);
    SolverWorkspace ws(model);
    std::vector<double> values;
    for (double e : c.errors) values.push_back(e * 40.0 * 1024.0);  // h = 1/1024
    StageScript script{6, values, {}};
    InputFn input(script);
    std::vector<double> x{0.0};
    double carried = 1.0 / 1024.0;
    SolverOptions opts = options_with(0.0, 1.0);
    opts.max_substeps = c.max_substeps;
    auto r = rk45_integrate(model, x, 0.0, 1.0, input, opts, carried, ws);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::NoConvergence);
    EXPECT_EQ(r.error().text(), "more than " + std::to_string(c.max_substeps) +
                                    " adaptive substeps in one output interval");
    EXPECT_EQ(r.error().time(), c.expected_t);
    EXPECT_EQ(ws.stats.steps + ws.stats.rejected_steps, c.max_substeps + 1);
    EXPECT_EQ(ws.stats.rhs_evals, 7 * (c.max_substeps + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rk45SubstepLimit,
    ::testing::Values(
        // Zero error: substeps of 1, 5 and 25 1024ths; the third is one too many.
        LimitCase{2, {}, 31.0 / 1024.0},
        // Even the substep that would have been the only one counts.
        LimitCase{0, {}, 1.0 / 1024.0},
        // A rejected attempt counts as well and leaves t where it was.
        LimitCase{0, {1e8}, 0.0},
        // Rejected (factor 0.1), then accepted: t has moved by the short step.
        LimitCase{1, {1e8}, 0.1 / 1024.0},
        LimitCase{2, {1e8}, 0.1 / 1024.0 + 5.0 * (0.1 / 1024.0)}));

// ---- accuracy ---------------------------------------------------------------------

TEST(Rk45, HarmonicOscillatorFollowsCosineAndSineForTenPeriods) {
    const Model model = load_model(kOscillator);
    SolverWorkspace ws(model);
    ZeroInput zero;
    InputFn input(zero);
    const SolverOptions opts = options_with(1e-10, 1e-12);
    const int n = 1000;
    const double t_end = 20.0 * std::numbers::pi;
    std::vector<double> grid(n + 1);
    for (int i = 0; i <= n; ++i) grid[i] = t_end * i / n;

    std::vector<double> x{1.0, 0.0};
    double carried = 0.0;
    double worst = 0.0;
    std::vector<double> trajectory{x[0], x[1]};
    for (int i = 0; i < n; ++i) {
        auto r = rk45_integrate(model, x, grid[i], grid[i + 1], input, opts, carried, ws);
        ASSERT_TRUE(r.ok()) << r.error().display();
        worst = std::max({worst, std::abs(x[0] - std::cos(grid[i + 1])),
                          std::abs(x[1] + std::sin(grid[i + 1]))});
        trajectory.push_back(x[0]);
        trajectory.push_back(x[1]);
    }
    EXPECT_LT(worst, 1e-8);
    EXPECT_GT(ws.stats.steps, static_cast<std::uint64_t>(n));

    // The driver carries the step the same way and gets the same bits.
    SolverOptions sim_opts = opts;
    sim_opts.record_energy = false;
    sim_opts.record_outputs = false;
    const std::vector<double> x0{1.0, 0.0};
    auto sim = simulate(model, x0, grid, InputSeries{}, SolverMethod::Rk45, sim_opts);
    ASSERT_TRUE(sim.ok()) << sim.error().display();
    ASSERT_EQ(sim->x.size(), trajectory.size());
    for (std::size_t i = 0; i < trajectory.size(); ++i) {
        ASSERT_TRUE(same_bits(sim->x[i], trajectory[i])) << i;
    }
    EXPECT_EQ(sim->stats.steps, ws.stats.steps);
    EXPECT_EQ(sim->stats.rhs_evals, ws.stats.rhs_evals);
    EXPECT_EQ(sim->stats.rejected_steps, ws.stats.rejected_steps);
}

}  // namespace
}  // namespace velmo

// The explicit steps, the implicit midpoint step and the LU factorisation behind it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/lanes.hpp"
#include "solver/lu.hpp"
#include "solver/lu_impl.hpp"
#include "solver/number_format.hpp"
#include "solver/steps.hpp"
#include "solver_test_util.hpp"

namespace velmo {
namespace {

using solver_testing::kDecay;
using solver_testing::linear_model;
using solver_testing::load_model;
using solver_testing::RampInput;
using solver_testing::RecordingInput;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares all five counters at once, in the order steps, right-hand-side evaluations, Newton
// iterations, Jacobian evaluations, rejected steps. The callers below pass 0 for the first,
// because single step calls leave that counter alone. The counters live in the workspace and add
// up over calls, so a test that wants the figures of one call needs a fresh workspace.
void expect_stats(const SimStats& s, std::uint64_t steps, std::uint64_t rhs, std::uint64_t newton,
                  std::uint64_t jac, std::uint64_t rejected) {
    EXPECT_EQ(s.steps, steps);
    EXPECT_EQ(s.rhs_evals, rhs);
    EXPECT_EQ(s.newton_iterations, newton);
    EXPECT_EQ(s.jacobian_evals, jac);
    EXPECT_EQ(s.rejected_steps, rejected);
}

// ---------------------------------------------------------------- explicit steps

TEST(EulerStepTest, DecayFromOneGivesExactlyPointNine) {
    const Model model = load_model(kDecay);
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{1.0};
    euler_step(model, x, 0.0, 0.1, in, ws);
    EXPECT_EQ(x[0], 0.9);
    // One recorded theta of 0 shows that the input is sampled once, at the start of the step.
    EXPECT_EQ(in.thetas, std::vector<double>({0.0}));
    expect_stats(ws.stats, 0, 1, 0, 0, 0);
}

TEST(Rk4StepTest, DecayMatchesTheTaylorPolynomialInTheDocumentedOrder) {
    const Model model = load_model(kDecay);
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{1.0};
    rk4_step(model, x, 0.0, 0.1, in, ws);

    // The expected value repeats the sum in the order k1, 2*k2, 2*k3, k4, with dt/6 formed before
    // the product, because EXPECT_EQ allows no rounding difference. By hand: k2 = -0.95, k3 =
    // -0.9525, k4 = -0.90475, so s = -5.70975 and x = 1 - 0.0951625 = 0.9048375.
    const double dt = 0.1, half = 0.5 * dt;
    const double k1 = -1.0;
    const double k2 = -(1.0 + half * k1);
    const double k3 = -(1.0 + half * k2);
    const double k4 = -(1.0 + dt * k3);
    double s = k1 + 2.0 * k2;
    s = s + 2.0 * k3;
    s = s + k4;
    const double expected = 1.0 + (dt / 6.0) * s;
    EXPECT_EQ(x[0], expected);
    EXPECT_NEAR(x[0], 0.9048375, 1e-15);
    // Four stages but three samples: both middle stages share the input taken at theta 0.5.
    EXPECT_EQ(in.thetas, std::vector<double>({0.0, 0.5, 1.0}));
    expect_stats(ws.stats, 0, 4, 0, 0, 0);
}

// dx0/dt = u, dx1/dt = u*u, dx2/dt = t: the stages' inputs and times leave
// distinct traces in the three components.
constexpr std::string_view kStageProbe =
    R"({"n_states": 3, "n_inputs": 1, "n_params": 0, "param_values": [],
        "rhs": [["ref", 3], ["mul", ["ref", 3], ["ref", 3]], ["ref", 4]]})";

TEST(Rk4StepTest, StagesSeeInputsAtZeroHalfHalfOneAndTheirOwnTimes) {
    // A ref index counts the states first, then the inputs, then time, so with three states and
    // one input ref 3 is u and ref 4 is t. In the models below with one state and no input, time
    // is ref 1.
    const Model model = load_model(kStageProbe);
    SolverWorkspace ws(model);
    RampInput in{8.0};  // u = 0, 4, 4, 8
    std::vector<double> x{1.0, 2.0, 3.0};
    const double t = 0.75, dt = 0.5, half = 0.5 * dt, w = dt / 6.0;
    rk4_step(model, x, t, dt, in, ws);

    // Same order of operations as the step, so that the comparisons can be exact.
    auto combine = [&](double x0, double k1, double k2, double k3, double k4) {
        double s = k1 + 2.0 * k2;
        s = s + 2.0 * k3;
        s = s + k4;
        return x0 + w * s;
    };
    EXPECT_EQ(x[0], combine(1.0, 0.0, 4.0, 4.0, 8.0));
    EXPECT_EQ(x[1], combine(2.0, 0.0, 16.0, 16.0, 64.0));
    // The slopes here are the stage times themselves: 0.75, 1.0, 1.0 and 1.25.
    EXPECT_EQ(x[2], combine(3.0, t, t + half, t + half, t + dt));
}

TEST(EulerStepTest, SeesTheInputAtTheStartOnly) {
    const Model model = load_model(kStageProbe);
    SolverWorkspace ws(model);
    RampInput in{8.0};
    std::vector<double> x{1.0, 2.0, 3.0};
    // The ramp is 0 at the start of the step, so the first two components must stay as they were.
    // An input sampled at any later theta would move them. The third gains dt times the start
    // time, 0.5 * 0.75.
    euler_step(model, x, 0.75, 0.5, in, ws);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], 2.0);
    EXPECT_EQ(x[2], 3.0 + 0.5 * 0.75);
}

constexpr std::string_view kNoStates =
    R"({"n_states": 0, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": []})";

TEST(StepKindTest, ModelWithoutStatesStillCountsEvaluations) {
    const Model model = load_model(kNoStates);
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x;
    euler_step(model, x, 0.0, 1.0, in, ws);
    euler_step(model, x, 1.0, 1.0, in, ws);
    rk4_step(model, x, 2.0, 1.0, in, ws);
    // One evaluation for each Euler step and four for the RK4 step give 6. The right-hand side is
    // counted per call, even when it has no component to compute.
    expect_stats(ws.stats, 0, 6, 0, 0, 0);
}

// 1/0 evaluates to infinity, which passes through the weighted sum into x without any error being
// raised. Whoever calls the explicit steps has to check the state for finiteness.
TEST(StepKindTest, NonFiniteDerivativeIsNotDetectedByTheStep) {
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["div", ["const", 1], ["const", 0]]]})");
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{1.0};
    rk4_step(model, x, 0.0, 0.1, in, ws);
    EXPECT_EQ(x[0], kInf);
}

// ---------------------------------------------------------------- LU

// m * d for a 3 x 3 row-major m: the right-hand side whose solution is d.
std::vector<double> times(const std::vector<double>& m, const std::vector<double>& d) {
    std::vector<double> r(3, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i] += m[i * 3 + j] * d[j];
    return r;
}

TEST(LuTest, SecondPivotFromTheThirdRowSolvesExactly) {
    // Column 1 is eliminated to 0 in row 1, so its pivot comes from row 2;
    // every intermediate value is dyadic, so the solution must be exact.
    std::vector<double> m{4, 1, 2,  //
                          2, 0.5, 3,  //
                          1, 3, 1};
    const std::vector<double> d_true{1, -2, 3};
    // The right-hand side has to be formed before factorising, since lu_factorize overwrites m
    // with its factors.
    std::vector<double> r = times(m, d_true);

    // The fill value 99 is no valid row, so an entry that the factorisation failed to write would
    // show up in the comparison.
    std::vector<std::size_t> piv(3, 99);
    ASSERT_TRUE(lu_factorize(m, piv, 3));
    // Entry c is the row exchanged with row c when column c is eliminated, not a finished
    // permutation. Column 0 keeps row 0 (4 is largest). The remaining candidates in column 1 are
    // 0.5 - 0.5*1 = 0 and 3 - 0.25*1 = 2.75, so row 2 is taken.
    EXPECT_EQ(piv, std::vector<std::size_t>({0, 2, 2}));
    lu_solve(m, piv, 3, r);
    EXPECT_EQ(r, d_true);
}

TEST(LuTest, ExchangesAreAppliedToTheWholeRightHandSideFirst) {
    // Pivots 2 then 2: applying each exchange only just before its column's
    // elimination would give a different (wrong) answer.
    std::vector<double> m{1, 2, 0,  //
                          0, 1, 4,  //
                          4, 0, 8};
    const std::vector<double> d_true{2, -1, 0.5};
    // r becomes {0, 1, 12}. Exchanging 0 with 2 and then 1 with 2 gives {12, 0, 1}; forward
    // substitution with multipliers 0.25, then 0 and 0.5, gives {12, -3, 2.5}; back substitution
    // gives 0.5, -1 and 2. The stored multipliers belong to the final row order, which is why both
    // exchanges must precede any elimination.
    std::vector<double> r = times(m, d_true);

    std::vector<std::size_t> piv(3, 99);
    ASSERT_TRUE(lu_factorize(m, piv, 3));
    EXPECT_EQ(piv[0], 2u);
    lu_solve(m, piv, 3, r);
    EXPECT_EQ(r, d_true);
}

// One matrix with its expected verdict. The label also becomes part of the test name, so it must
// be unique and consist of characters that are valid in an identifier.
struct PivotCase {
    std::string label;
    std::vector<double> m;
    std::size_t n;
    bool regular;
    std::vector<std::size_t> pivots;  // checked only for the first columns listed
};

class LuPivotTest : public ::testing::TestWithParam<PivotCase> {};

TEST_P(LuPivotTest, PivotChoiceAndSingularity) {
    const auto& c = GetParam();
    // Works on a copy because the parameter is const and the factorisation is done in place.
    std::vector<double> m = c.m;
    std::vector<std::size_t> piv(c.n, 99);
    EXPECT_EQ(lu_factorize(m, piv, c.n), c.regular);
    // Loops over the listed pivots rather than over n, so a case can leave out columns whose pivot
    // is not pinned down, as the singular ones do.
    for (std::size_t i = 0; i < c.pivots.size(); ++i) EXPECT_EQ(piv[i], c.pivots[i]) << i;
}

// The pivot is the first entry of largest magnitude: 1 against -1 keeps row 0, and -2 against 2
// takes row 1. A NaN below the diagonal loses the comparison, but it spoils the next pivot and so
// the matrix is still singular. A pivot that is zero, NaN or infinite means false, while 1e-300
// passes, so there is no smallness threshold. DependentRows fails only in the last column, where 2
// - 0.5*4 = 0. An empty matrix counts as regular.
INSTANTIATE_TEST_SUITE_P(
    Matrices, LuPivotTest,
    ::testing::Values(
        PivotCase{"FirstOfEqualMaximaWins", {1, 2, -1, 5}, 2, true, {0, 1}},
        PivotCase{"FirstOfEqualMaximaBelowWins", {1, 0, 0, -2, 1, 0, 2, 0, 1}, 3, true, {1}},
        PivotCase{"NaNBelowIsNeverTaken", {1, 0, kNaN, 1}, 2, false, {0}},
        PivotCase{"NaNOnTheDiagonalIsSingular", {kNaN, 1, 2, 1}, 2, false, {}},
        PivotCase{"ZeroColumn", {0, 1, 0, 1}, 2, false, {}},
        PivotCase{"InfinitePivot", {kInf, 1, 1, 1}, 2, false, {}},
        PivotCase{"DependentRows", {1, 2, 2, 4}, 2, false, {1}},
        PivotCase{"TinyButNonZeroPivot", {1e-300, 0, 0, 1e-300}, 2, true, {0, 1}},
        PivotCase{"Empty", {}, 0, true, {}}),
    [](const auto& info) { return info.param.label; });

// Each lane factorises and solves as the run alone does: its own pivot
// rows (ties, NaN, exchanges), the same singular verdict, and where regular
// the same bits of factors and solution; the lanes hold different matrices.
template <int W>
void expect_lanes_as_alone(const std::vector<std::vector<double>>& ms, std::size_t n) {
    using S = Lanes<W>;
    // Takes the matrices W at a time and wraps round at the end, so the last batch is full too.
    // With 11 matrices and W = 4 it holds matrices 8, 9, 10 and 0.
    for (std::size_t start = 0; start < ms.size(); start += W) {
        std::vector<S> a(n * n), b(n), piv(n);
        for (int l = 0; l < W; ++l) {
            const std::vector<double>& m = ms[(start + static_cast<std::size_t>(l)) % ms.size()];
            for (std::size_t k = 0; k < n * n; ++k) a[k].set(l, m[k]);
            // The right-hand side differs by lane as well, so a mix-up between lanes cannot go
            // unnoticed just because the values agree.
            for (std::size_t i = 0; i < n; ++i) b[i].set(l, 1.0 + 0.5 * static_cast<double>(i) - l);
        }
        const auto regular = lu_detail::factorize(a.data(), piv.data(), n);
        // The solve runs on all lanes together, including those found singular. Their results are
        // meaningless and are skipped below, but they must not disturb the regular lanes.
        lu_detail::solve(a.data(), piv.data(), n, b.data());
        for (int l = 0; l < W; ++l) {
            const std::size_t which = (start + static_cast<std::size_t>(l)) % ms.size();
            std::vector<double> m = ms[which], r(n);
            for (std::size_t i = 0; i < n; ++i) r[i] = 1.0 + 0.5 * static_cast<double>(i) - l;
            std::vector<std::size_t> pv(n);
            // The same routine with plain doubles serves as the reference.
            const bool alone = lu_detail::factorize(m.data(), pv.data(), n);
            const std::string where = "matrix " + std::to_string(which) + " lane " + std::to_string(l);
            ASSERT_EQ(regular[l], alone) << where;
            // Factors and pivots of a singular matrix are not compared; only the verdict has to
            // agree.
            if (!alone) continue;
            lu_detail::solve(m.data(), pv.data(), n, r.data());
            // In the lane version the pivot rows are stored as lane values, one per matrix, hence
            // the cast back to an index.
            for (std::size_t c = 0; c < n; ++c) EXPECT_EQ(static_cast<std::size_t>(piv[c][l]), pv[c]) << where;
            for (std::size_t k = 0; k < n * n; ++k) {
                const double v = a[k][l];
                // Compares bytes because == would treat 0.0 and -0.0 as equal.
                EXPECT_EQ(std::memcmp(&v, &m[k], sizeof v), 0) << where << " factor " << k;
            }
            for (std::size_t i = 0; i < n; ++i) {
                const double v = b[i][l];
                EXPECT_EQ(std::memcmp(&v, &r[i], sizeof v), 0) << where << " solution " << i;
            }
        }
    }
}

TEST(LuTest, LanesChooseTheirOwnPivotsAsAlone) {
    // The order puts singular and regular matrices into the same batch: with W = 4 the first batch
    // holds one regular matrix and three singular ones. Negative zeros and an infinite entry off
    // the diagonal are included for the bitwise comparison.
    const std::vector<std::vector<double>> two{
        {1, 2, -1, 5},   {1, 0, kNaN, 1}, {kNaN, 1, 2, 1},     {0, 1, 0, 1},
        {kInf, 1, 1, 1}, {1, 2, 2, 4},    {1e-300, 0, 0, 1e-300}, {1, kInf, 0, 1},
        {-0.0, 3, 2, -0.0}, {0.5, -4, 4, 0.25}, {2, 1, -2, 3}};
    const std::vector<std::vector<double>> three{{4, 1, 2, 2, 0.5, 3, 1, 3, 1},
                                                 {1, 2, 0, 0, 1, 4, 4, 0, 8},
                                                 {1, 0, 0, -2, 1, 0, 2, 0, 1},
                                                 {1, 2, 3, 2, 4, 6, 1, 0, 1},
                                                 {3, -1, 2, -3, 1, 5, 0.5, 7, -2}};
    expect_lanes_as_alone<2>(two, 2);
    expect_lanes_as_alone<4>(two, 2);
    expect_lanes_as_alone<2>(three, 3);
    expect_lanes_as_alone<4>(three, 3);
}

TEST(LuTest, ZeroMultiplierSkipsTheRowUpdate) {
    // Updating row 1 with l = 0 would compute 1 - inf*0 = NaN.
    std::vector<double> m{1, kInf, 0, 1};
    std::vector<std::size_t> piv(2);
    // The infinity stands above the diagonal and is never a pivot; both pivots are 1, so the
    // matrix counts as regular.
    ASSERT_TRUE(lu_factorize(m, piv, 2));
    EXPECT_EQ(m[2], 0.0);
    EXPECT_EQ(m[3], 1.0);
}

// ---------------------------------------------------------------- midpoint

struct LinearCase {
    double a;
    double dt;
    double x0;
};

class MidpointLinearTest : public ::testing::TestWithParam<LinearCase> {};

TEST_P(MidpointLinearTest, OneNewtonCorrectionGivesTheCayleyFactor) {
    const auto [a, dt, x0] = GetParam();
    const Model model = load_model(linear_model(a));
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{x0};
    auto r = midpoint_step(model, x, 0.0, dt, in, SolverOptions{}, ws);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The midpoint rule applied to dx/dt = a*x multiplies x by (1 + a*dt/2)/(1 - a*dt/2). For a =
    // -1 and dt = 0.1 that is 0.95/1.05, about 0.90476.
    const double exact = x0 * (1 + a * dt / 2) / (1 - a * dt / 2);
    EXPECT_NEAR(x[0], exact, 4 * std::numeric_limits<double>::epsilon() * std::fabs(exact));
    EXPECT_EQ(in.thetas, std::vector<double>({0.5}));
    // Three evaluations: the predictor's slope, the residual that fails the tolerance, and the
    // residual after the correction. One correction is enough because the equation is linear and
    // the Jacobian exact. The input is sampled once and reused for all three.
    expect_stats(ws.stats, 0, 3, 1, 1, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, MidpointLinearTest,
                         ::testing::Values(LinearCase{-1.0, 0.1, 1.0}, LinearCase{-2.0, 0.1, 3.0},
                                           LinearCase{0.5, 0.2, -1.5}, LinearCase{-50.0, 0.01, 2.0},
                                           LinearCase{3.0, 0.25, 1e-3}));

TEST(MidpointStepTest, CountersAccumulateOverSteps) {
    const Model model = load_model(linear_model(-1.0));
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{1.0};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(midpoint_step(model, x, 0.1 * i, 0.1, in, {}, ws).ok());
    // Five times the cost of one step. The Jacobian is evaluated anew in each step, not carried
    // over from the one before.
    expect_stats(ws.stats, 0, 15, 5, 5, 0);
}

TEST(MidpointStepTest, PredictorMeetingTheToleranceNeedsNoNewtonStep) {
    // A constant derivative makes the predictor exact; with max_newton = 0 the
    // tolerance check comes before the iteration limit.
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["const", 2]]})");
    SolverWorkspace ws(model);
    RecordingInput in;
    SolverOptions opt;
    opt.max_newton = 0;
    std::vector<double> x{1.0};
    ASSERT_TRUE(midpoint_step(model, x, 0.0, 0.5, in, opt, ws).ok());
    // The predictor gives 1 + 0.5*2 = 2, and its residual (2 - 1) - 0.5*2 is exactly 0. The two
    // evaluations are the predictor and that check.
    EXPECT_EQ(x[0], 2.0);
    expect_stats(ws.stats, 0, 2, 0, 0, 0);
}

TEST(MidpointStepTest, PredictorUsesTheSlopeAtTheMidpointTime) {
    // dx/dt = t: explicit Euler from t would give x + dt*t.
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["ref", 1]]})");
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{1.0};
    ASSERT_TRUE(midpoint_step(model, x, 1.0, 0.5, in, {}, ws).ok());
    // The midpoint time is 1 + 0.25 = 1.25, so the result is 1.625; the slope at t = 1 would give
    // 1.5.
    EXPECT_EQ(x[0], 1.0 + 0.5 * 1.25);
}

TEST(MidpointStepTest, MaxNewtonZeroFailsAtEveryDepthWithTheResidualReport) {
    const double a = -2.0, t = 0.25, dt = 0.1;
    const Model model = load_model(linear_model(a));
    SolverWorkspace ws(model);
    RecordingInput in;
    SolverOptions opt;
    opt.max_newton = 0;
    std::vector<double> x{1.0};
    auto r = midpoint_step(model, x, t, dt, in, opt, ws);
    ASSERT_FALSE(r.ok());

    // The reported residual is the first-pass residual of the 1/64 sub-step.
    double h = dt;
    // Six halvings lead to the deepest level, where a failure is final: h = 0.1/64 = 0.0015625.
    for (int d = 0; d < 6; ++d) {
        h *= 0.5;
    }
    const double x0 = 1.0;
    // Predictor, midpoint and residual in the step's own form. Analytically the residual is
    // a*a*h*h/2, here about 4.88e-6, small but still far above the tolerance.
    const double xn = x0 + h * (a * x0);
    const double xm = (x0 + xn) * 0.5;
    const double res = std::fabs((xn - x0) - h * (a * xm));
    EXPECT_EQ(r.error().kind(), SimError::Kind::NoConvergence);
    EXPECT_EQ(r.error().time(), t);
    EXPECT_EQ(r.error().display(), "the implicit step at t = 0.25 did not converge: Newton residual " +
                                       format_exponent(res, 3) +
                                       " after 0 iterations (tolerance 1.0e-10); reduce the step "
                                       "or use rk45");
    // Seven attempts, all first halves from t; no second half is ever tried.
    EXPECT_EQ(in.thetas, std::vector<double>(7, 0.5));
    expect_stats(ws.stats, 0, 14, 0, 0, 6);
}

TEST(MidpointStepTest, ReportPrintsTheConfiguredToleranceAndIterations) {
    // A Jacobian of 0 instead of -1 turns Newton into a slow fixed-point
    // iteration, so the iteration limit is reached.
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["neg", ["ref", 0]]], "jacobian": [["const", 0]]})");
    SolverWorkspace ws(model);
    RecordingInput in;
    SolverOptions opt;
    opt.max_newton = 5;
    opt.newton_tol = 2.5e-9;
    std::vector<double> x{1.0};
    // The last argument is the depth at which the attempt starts. Beginning at 6, the deepest
    // level, turns off the retry by halves, so the report describes this attempt with its full dt.
    auto r = midpoint_step(model, x, 3.0, 1.0, in, opt, ws, 6);
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().display();
    // rfind with position 0 tests for a prefix. The residual between prefix and suffix is not
    // pinned down. With dt = 1 the error only halves in each pass, so five iterations cannot reach
    // 2.5e-9.
    EXPECT_EQ(text.rfind("the implicit step at t = 3 did not converge: Newton residual ", 0), 0u)
        << text;
    EXPECT_NE(text.find(" after 5 iterations (tolerance 2.5e-9); reduce the step or use rk45"),
              std::string::npos)
        << text;
}

// Refreshes happen at passes 0, 3, 7, 11, ... of an attempt. At the deepest
// level an attempt is not retried, so its counters show one attempt alone.
struct RefreshCase {
    std::uint64_t max_newton;
    std::uint64_t jacobian_evals;
};

class MidpointRefreshTest : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(MidpointRefreshTest, JacobianEvaluationsFollowTheSchedule) {
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["neg", ["ref", 0]]], "jacobian": [["const", 0]]})");
    SolverWorkspace ws(model);
    RecordingInput in;
    SolverOptions opt;
    opt.max_newton = GetParam().max_newton;
    std::vector<double> x{1.0};
    auto r = midpoint_step(model, x, 0.0, 1.0, in, opt, ws, 6);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("after " + std::to_string(opt.max_newton) + " iterations"),
              std::string::npos);
    // A limit of N allows N corrections, in passes 0 to N - 1, and one more residual check; with
    // the predictor that makes N + 2 evaluations.
    expect_stats(ws.stats, 0, opt.max_newton + 2, opt.max_newton, GetParam().jacobian_evals, 0);
}

// The limits sit on both sides of each refresh. With 3 only pass 0 refreshes, with 4 pass 3 does
// too; with 7 the refresh at pass 7 is not reached, with 8 it is.
INSTANTIATE_TEST_SUITE_P(Limits, MidpointRefreshTest,
                         ::testing::Values(RefreshCase{0, 0}, RefreshCase{1, 1}, RefreshCase{3, 1},
                                           RefreshCase{4, 2}, RefreshCase{7, 2}, RefreshCase{8, 3},
                                           RefreshCase{11, 3}, RefreshCase{12, 4}));

TEST(MidpointStepTest, ConvergesWithAStaleJacobian) {
    // Same model without an iteration limit: the fixed-point iteration reaches
    // the tolerance, and the refresh count matches the passes it needed.
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["neg", ["ref", 0]]], "jacobian": [["const", 0]]})");
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{1.0};
    ASSERT_TRUE(midpoint_step(model, x, 0.0, 1.0, in, {}, ws).ok());
    const std::uint64_t k = ws.stats.newton_iterations;
    EXPECT_GT(k, 12u);
    // Integer division: after pass 0 a refresh falls on each fourth pass, starting at 3. For k =
    // 33 corrections the refreshes are at passes 0, 3, 7, ... 31, which is 1 + 8 = 9.
    EXPECT_EQ(ws.stats.jacobian_evals, 1 + k / 4);
    EXPECT_EQ(ws.stats.rhs_evals, k + 2);
    // The exact midpoint result for decay with dt = 1 is (1 - 0.5)/(1 + 0.5). The wrong Jacobian
    // affects the speed of convergence, not the solution.
    EXPECT_NEAR(x[0], 1.0 / 3.0, 1e-9);
}

// J = 1/(tm - 0.25) equals 1/half for every attempt that starts at 0.25, so
// the iteration matrix 1 - J*half is exactly zero at every depth.
constexpr std::string_view kSingularFrom025 =
    R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["ref", 0]],
        "jacobian": [["div", ["const", 1], ["sub", ["ref", 1], ["const", 0.25]]]]})";

TEST(MidpointStepTest, SingularMatrixAtEveryDepth) {
    const Model model = load_model(kSingularFrom025);
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{1.0};
    auto r = midpoint_step(model, x, 0.25, 1.0, in, {}, ws);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::NoConvergence);
    EXPECT_EQ(r.error().display(),
              "the implicit step at t = 0.25 did not converge: the Newton iteration matrix is "
              "singular");
    // Each of the seven attempts evaluates the right-hand side twice and the Jacobian once, then
    // fails to factorise. No correction is applied, so the Newton count stays 0. The failure at
    // the deepest level is not retried and does not count as a rejection.
    expect_stats(ws.stats, 0, 14, 0, 7, 6);
}

TEST(MidpointStepTest, RetryByHalvesSucceedsAfterOneRejection) {
    // a*half = 1 makes the full step singular; each half step is regular.
    const double a = 20.0, dt = 0.1;
    const Model model = load_model(linear_model(a));
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{1.0};
    auto r = midpoint_step(model, x, 0.0, dt, in, {}, ws);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Each half multiplies by (1 + 0.5)/(1 - 0.5) = 3.
    EXPECT_NEAR(x[0], 9.0, 1e-13);
    // The rejected full step costs two evaluations and one Jacobian; each half costs three
    // evaluations, one Jacobian and one Newton iteration.
    expect_stats(ws.stats, 0, 2 + 3 + 3, 2, 3, 1);
    // Theta is 0.5 for the halves as well: it is relative to the sub-step being attempted, not to
    // the original step.
    EXPECT_EQ(in.thetas, std::vector<double>(3, 0.5));
}

TEST(MidpointStepTest, FailureInASecondHalfReportsThatSubStepsStart) {
    // rhs = x where t >= 0.5, else 0: attempts whose midpoint lies before 0.5
    // are solved by the predictor, all others fail at once (max_newton = 0).
    // The chain of failing attempts ends in [0.5, 0.5 + 1/64].
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["where", ["gt", ["ref", 1], ["const", 0.499]], ["ref", 0], ["const", 0]]],
            "jacobian": [["const", 1]]})");
    SolverWorkspace ws(model);
    RecordingInput in;
    SolverOptions opt;
    opt.max_newton = 0;
    std::vector<double> x{1.0};
    // The first attempt has its midpoint at exactly 0.5, just above the 0.499 in the condition, so
    // it fails; the half [0, 0.5] has its midpoint at 0.25, where the slope is 0. The error must
    // carry the start of the failing sub-step, not the start passed in here.
    auto r = midpoint_step(model, x, 0.0, 1.0, in, opt, ws);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::NoConvergence);
    EXPECT_EQ(r.error().time(), 0.5);
    // Attempts: [0,1] fails, [0,.5] succeeds, [.5,1] fails, then the first
    // halves [.5,.75] ... [.5,.5+1/64] fail: 8 attempts, 6 of them retried.
    expect_stats(ws.stats, 0, 16, 0, 0, 6);
}

TEST(MidpointStepTest, InfiniteResidualIsNonFiniteEvenWithAnInfiniteTolerance) {
    // rhs = inf for x > 1, else 1: the predictor from x = 1 is finite, the
    // midpoint derivative infinite, so the residual is -inf.
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["where", ["gt", ["ref", 0], ["const", 1]],
                     ["div", ["const", 1], ["const", 0]], ["const", 1]]]})");
    SolverWorkspace ws(model);
    RecordingInput in;
    SolverOptions opt;
    // An infinite residual would satisfy a plain comparison with this tolerance, so the check for
    // finiteness has to come first.
    opt.newton_tol = kInf;
    std::vector<double> x{1.0};
    auto r = midpoint_step(model, x, 0.5, 0.5, in, opt, ws);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SimError::Kind::NonFinite);
    EXPECT_EQ(r.error().display(), "the Newton residual became non-finite at t = 0.5");
    // A non-finite residual is retried by halves just like missing convergence: seven attempts of
    // two evaluations, six of them rejected. Even the smallest sub-step predicts a value above 1.
    expect_stats(ws.stats, 0, 14, 0, 0, 6);
}

TEST(MidpointStepTest, NaNResidualIsSkippedAndTheStepSucceeds) {
    const Model model = load_model(
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["sqrt", ["const", -1]]]})");
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x{1.0};
    // A NaN component does not count towards the residual, so the tolerance is met at the first
    // check. A successful result therefore does not mean that x is finite, and callers have to
    // test for NaN themselves.
    ASSERT_TRUE(midpoint_step(model, x, 0.0, 0.1, in, {}, ws).ok());
    EXPECT_TRUE(std::isnan(x[0]));
    expect_stats(ws.stats, 0, 2, 0, 0, 0);
}

TEST(MidpointStepTest, ModelWithoutStatesCallsTheJacobianOnlyWhenTheToleranceFails) {
    const Model model = load_model(
        R"({"n_states": 0, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": []})");
    SolverWorkspace ws(model);
    RecordingInput in;
    std::vector<double> x;
    ASSERT_TRUE(midpoint_step(model, x, 0.0, 0.1, in, {}, ws).ok());
    // Without components the residual is 0, which meets the default tolerance before any Jacobian
    // is needed.
    expect_stats(ws.stats, 0, 2, 0, 0, 0);

    // A negative tolerance can never be met: every pass refreshes on schedule.
    SolverOptions opt;
    opt.newton_tol = -1.0;
    opt.max_newton = 4;
    // A second workspace, because the counters of the first already hold the step above.
    SolverWorkspace ws2(model);
    auto r = midpoint_step(model, x, 0.0, 0.1, in, opt, ws2, 6);
    ASSERT_FALSE(r.ok());
    // Four corrections on an empty system: 4 + 2 evaluations and refreshes at passes 0 and 3. It
    // gets that far only because an empty matrix factorises as regular.
    expect_stats(ws2.stats, 0, 6, 4, 2, 0);
}

}  // namespace
}  // namespace velmo

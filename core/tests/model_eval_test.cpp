/*
 * Loads small JSON models and compares what they compute with values worked out by hand.
 * Expressions read a flat table through ["ref", i]: the states come first and time is the last
 * slot, so the counts in each document decide what an index means. Calls that take a workspace get
 * one made by the same model. Most comparisons are exact, so the expected values repeat the
 * model's arithmetic step by step.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.hpp"
#include "test_models.hpp"

namespace velmo {
namespace {

using velmo::testing::load;

const std::vector<double> kNone;

// Without an energy expression the energy is 0, and the power is an empty sum, also 0.
TEST(Evaluation, ZeroStatesGiveEmptyResults) {
    const Model m = load(R"({"n_states": 0, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": []})");
    EXPECT_TRUE(m.rhs(kNone, kNone, 0).empty());
    EXPECT_TRUE(m.jacobian(kNone, kNone, 0).empty());
    EvalWorkspace ws = m.new_workspace();
    EXPECT_EQ(0.0, m.energy(kNone, ws));
    EXPECT_EQ(0.0, m.supplied_power(kNone, kNone, 0, ws));
}

TEST(Evaluation, ExampleDocumentEverywhere) {
    const Model m = load(velmo::testing::kRelaxation);
    const std::vector<double> x{3}, u{0.5};
    EXPECT_EQ(0.5 - 2.0 * 3.0, m.rhs(x, u, 0)[0]);
    EXPECT_EQ(std::vector<double>{3}, m.outputs(x, u, 0));
    EXPECT_EQ(std::vector<double>{3}, m.port_outputs(x, u, 0));
    EvalWorkspace ws = m.new_workspace();
    // 4.5 is 3 * 3 / 2, and the power below is port output 3 times input 0.5.
    EXPECT_EQ(4.5, m.energy(x, ws));
    EXPECT_EQ(1.5, m.supplied_power(x, u, 0, ws));
    // no analytic Jacobian: forward differences with h = (3 + 1) * 1e-7
    const double h = 4e-7;
    // The difference is left unsimplified because it must round as the model's does; the plain
    // slope -2 need not compare equal.
    const double expected = ((0.5 - 2.0 * (3.0 + h)) - (0.5 - 2.0 * 3.0)) / h;
    EXPECT_EQ(expected, m.jacobian(x, u, 0)[0]);
}

// The energy here is time plus input, yet energy takes only the states and a workspace, so both
// slots must read 0. The gradient's last entry, 2 * 5 = 10, shows that the state still gets
// through, and its three entries show that grad_H need not have n_states elements.
TEST(Evaluation, EnergyAndGradientSeeZeroInputsAndTime) {
    const Model m = load(R"({"n_states": 1, "n_inputs": 1, "n_params": 0, "param_values": [],
        "rhs": [["ref", 0]], "energy": ["add", ["ref", 2], ["ref", 1]],
        "grad_H": [["ref", 2], ["ref", 1], ["mul", ["const", 2], ["ref", 0]]]})");
    EvalWorkspace ws = m.new_workspace();
    const std::vector<double> x{5}, u{9};
    EXPECT_EQ(0.0, m.energy(x, ws));
    EXPECT_EQ((std::vector<double>{0, 0, 10}), m.grad_h(x, ws));
}

TEST(Evaluation, ForwardDifferenceStepAndDivisor) {
    // dx0/dt = x0^2: (f(x+h) - f(x)) / h with h = (|x| + 1) * 1e-7
    const Model m = load(R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["mul", ["ref", 0], ["ref", 0]]]})");
    // The three points give steps of 4e-7, 1e-7 and about 0.1. Adding 1 keeps the step from
    // vanishing at x = 0, and the absolute value keeps it positive for negative states.
    for (double x0 : {3.0, 0.0, -1e6}) {
        const double h = (std::fabs(x0) + 1.0) * 1e-7;
        const double xp = x0 + h;
        // The divisor is h itself, not xp - x0, which can differ from h after rounding.
        const double expected = (xp * xp - x0 * x0) / h;
        const std::vector<double> x{x0};
        EXPECT_EQ(expected, m.jacobian(x, kNone, 0)[0]) << x0;
    }
    const std::vector<double> x{3.0};
    // A forward difference of x^2 gives 2x + h, here about 6.0000004, so exactly 6 would point to
    // another scheme.
    EXPECT_NE(6.0, m.jacobian(x, kNone, 0)[0]);
    EXPECT_NEAR(6.0, m.jacobian(x, kNone, 0)[0], 1e-5);
}

TEST(Evaluation, JacobianIsRowMajorWithColumnsPerturbed) {
    // f0 = x0 * x1, f1 = 3 x0 + 5 x1 (no analytic Jacobian)
    const Model m = load(R"({"n_states": 2, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["mul", ["ref", 0], ["ref", 1]], ["add", ["mul", ["const", 3], ["ref", 0]], ["mul", ["const", 5], ["ref", 1]]]]})");
    const std::vector<double> x{2, 7};
    const std::vector<double> j = m.jacobian(x, kNone, 0);
    // Column-major storage would give 7, 3, 2, 5 instead.
    ASSERT_EQ(4u, j.size());
    EXPECT_NEAR(7.0, j[0], 1e-6);  // d f0 / d x0
    EXPECT_NEAR(2.0, j[1], 1e-6);  // d f0 / d x1
    EXPECT_NEAR(3.0, j[2], 1e-6);
    EXPECT_NEAR(5.0, j[3], 1e-6);
}

TEST(Evaluation, NonFiniteAnalyticEntryFallsBackToDifferencesForTheWholeMatrix) {
    // rhs: x0 + x1, x1; analytic entries deliberately wrong except through 1/x0.
    const Model m = load(R"({"n_states": 2, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["add", ["ref", 0], ["ref", 1]], ["ref", 1]],
        "jacobian": [["div", ["const", 1], ["ref", 0]], ["const", 42], ["const", 43], ["const", 44]]})");
    EXPECT_TRUE(m.has_jacobian());
    const std::vector<double> at_zero{0, 1}, elsewhere{2, 1};
    // At x0 = 0 the first entry is 1/0, which is infinite. Replacing just that entry would leave
    // 42, 43 and 44 in place; the differences must give 1, 1, 0, 1.
    const std::vector<double> fd = m.jacobian(at_zero, kNone, 0);
    EXPECT_NEAR(1.0, fd[0], 1e-6);
    EXPECT_NEAR(1.0, fd[1], 1e-6);
    EXPECT_NEAR(0.0, fd[2], 1e-6);
    EXPECT_NEAR(1.0, fd[3], 1e-6);
    // With x0 = 2 every analytic entry is finite, so the wrong constants come back untouched.
    EXPECT_EQ((std::vector<double>{0.5, 42, 43, 44}), m.jacobian(elsewhere, kNone, 0));
}

TEST(Evaluation, SuppliedPowerSumsInPortOrder) {
    const Model m = load(R"({"n_states": 1, "n_inputs": 1, "n_params": 0, "param_values": [],
        "rhs": [["ref", 0]], "port_outputs": [["ref", 1]], "port_values": [["ref", 0]]})");
    EvalWorkspace ws = m.new_workspace();
    const std::vector<double> x{2}, u{3};
    // The port output is the input 3 and the port value is the state 2, giving 6; using the input
    // as the port value would give 9.
    EXPECT_EQ(6.0, m.supplied_power(x, u, 0, ws));

    const Model cancel = load(R"({"n_states": 0, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [], "port_outputs": [["const", 1e8], ["const", -1e8], ["const", 1]],
        "port_values": [["const", 1e8], ["const", 1e8], ["const", 1]]})");
    EvalWorkspace ws2 = cancel.new_workspace();
    // The products are 1e16, -1e16 and 1. Added in order they leave 1; adding 1 to -1e16 first
    // would lose it to rounding and give 0.
    EXPECT_EQ(1.0, cancel.supplied_power(kNone, kNone, 0, ws2));
}

TEST(Evaluation, NoInputsAcceptEmptyInputVector) {
    const Model m = load(R"({"n_states": 1, "n_inputs": 0, "n_params": 1, "param_values": [4],
        "rhs": [["mul", ["ref", 1], ["ref", 2]]], "outputs": [["ref", 2]], "output_names": ["t"]})");
    const std::vector<double> x{1};
    // With no inputs, slot 1 is the parameter 4 and slot 2 is the time 2.5.
    EXPECT_EQ(4.0 * 2.5, m.rhs(x, kNone, 2.5)[0]);
    EXPECT_EQ(std::vector<double>{2.5}, m.outputs(x, kNone, 2.5));
}

TEST(Evaluation, NaNAndInfinityPassThrough) {
    const Model m = load(velmo::testing::kRelaxation);
    const std::vector<double> x{std::numeric_limits<double>::infinity()}, u{0};
    // The rate is u - 2x, so an infinite state gives minus infinity as an ordinary result, not an
    // error.
    EXPECT_EQ(-std::numeric_limits<double>::infinity(), m.rhs(x, u, 0)[0]);
    const std::vector<double> nan_x{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_TRUE(std::isnan(m.rhs(nan_x, u, 0)[0]));
}

}  // namespace
}  // namespace velmo

#pragma once
// Small models and input providers shared by the solver tests.

#include <charconv>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend_choice.hpp"
#include "model/model.hpp"
#include "solver/solver_types.hpp"

namespace velmo::solver_testing {

// Throws so that a faulty test document fails the test that uses it.
inline Model load_model(std::string_view doc) {
    auto loaded = Model::from_json(doc, velmo::testing::load_options());
    if (!loaded) throw std::runtime_error("test model does not load: " + loaded.error().message);
    return std::move(loaded).value();
}

// dx/dt = -x
inline constexpr std::string_view kDecay =
    R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["mul", ["const", -1], ["ref", 0]]]})";

// Every counter of two runs alike, each its own expectation.
inline void expect_same_stats(const SimStats& a, const SimStats& b) {
    EXPECT_EQ(a.steps, b.steps);
    EXPECT_EQ(a.rhs_evals, b.rhs_evals);
    EXPECT_EQ(a.newton_iterations, b.newton_iterations);
    EXPECT_EQ(a.jacobian_evals, b.jacobian_evals);
    EXPECT_EQ(a.rejected_steps, b.rejected_steps);
}

// A result's values as a plain vector, to compare with expected values.
inline std::vector<double> values(std::span<const double> v) { return {v.begin(), v.end()}; }

// Shortest round-trip text of a double, which is also valid JSON for finite values.
inline std::string json_number(double v) {
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

// dx/dt = a x with a = p[0] and the analytic Jacobian a.
inline std::string linear_model(double a) {
    return R"({"n_states": 1, "n_inputs": 0, "n_params": 1, "param_values": [)" +
           json_number(a) + R"(],
        "rhs": [["mul", ["ref", 1], ["ref", 0]]], "jacobian": [["ref", 1]]})";
}

// Undamped linear oscillator dx0/dt = x1, dx1/dt = -x0, H = (x0^2 + x1^2)/2.
inline constexpr std::string_view kOscillator =
    R"({"n_states": 2, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["ref", 1], ["neg", ["ref", 0]]],
        "jacobian": [["const", 0], ["const", 1], ["const", -1], ["const", 0]],
        "energy": ["mul", ["const", 0.5],
                   ["add", ["mul", ["ref", 0], ["ref", 0]], ["mul", ["ref", 1], ["ref", 1]]]]})";

// Copies a fixed input vector whatever the fraction, and remembers every
// fraction it was asked for.
struct RecordingInput {
    std::vector<double> value;
    std::vector<double> thetas;

    void operator()(double theta, std::span<double> u) {
        thetas.push_back(theta);
        for (std::size_t j = 0; j < value.size(); ++j) u[j] = value[j];
    }
};

// u = scale * theta for a one-input model.
struct RampInput {
    double scale = 1.0;
    void operator()(double theta, std::span<double> u) const { u[0] = scale * theta; }
};

}  // namespace velmo::solver_testing

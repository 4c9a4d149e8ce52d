#pragma once
// Small model documents shared by the core tests.

#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "backend_choice.hpp"
#include "model/model.hpp"

namespace velmo::testing {

// dx/dt = u - p*x, H = x^2/2, one port (y = x, value u), one output "x".
inline const char* const kRelaxation =
    R"({"n_states": 1, "n_inputs": 1, "n_params": 1, "param_values": [2.0],
        "rhs": [["sub", ["ref", 1], ["mul", ["ref", 2], ["ref", 0]]]],
        "energy": ["mul", ["const", 0.5], ["mul", ["ref", 0], ["ref", 0]]],
        "port_outputs": [["ref", 0]], "port_values": [["ref", 1]],
        "outputs": [["ref", 0]], "output_names": ["x"]})";

// Fixtures of the midpoint rule's Newton iteration, one parameter p each.
//
// Van der Pol with stiffness p: many iterations for large p (the Jacobian
// refreshed and the factors kept between), too many for a low max_newton,
// and an infinite residual for an infinite p. With or without the analytic
// Jacobian (differences otherwise).
inline std::string van_der_pol(bool with_jacobian) {
    std::string doc =
        R"({"n_states": 2, "n_inputs": 0, "n_params": 1, "param_values": [10.0],
            "rhs": [["ref", 1],
                    ["sub", ["mul", ["ref", 2], ["mul", ["sub", ["const", 1], ["mul", ["ref", 0], ["ref", 0]]],
                                                       ["ref", 1]]],
                            ["ref", 0]]])";
    if (with_jacobian) {
        doc += R"(, "jacobian": [["const", 0], ["const", 1],
                    ["sub", ["mul", ["ref", 2], ["mul", ["const", -2], ["mul", ["ref", 0], ["ref", 1]]]],
                            ["const", 1]],
                    ["mul", ["ref", 2], ["sub", ["const", 1], ["mul", ["ref", 0], ["ref", 0]]]]])";
    }
    return doc + R"(, "energy": ["mul", ["ref", 0], ["ref", 0]]})";
}
// x0' = p x1, x1' = p x0: the iteration matrix is [[1, -h p], [-h p, 1]]
// (h half the step), whose rows are exchanged where h p > 1 and which is
// singular where h p = 1 (p = 16 on steps of 0.125).
inline const char* const kExchangePair =
    R"({"n_states": 2, "n_inputs": 0, "n_params": 1, "param_values": [3.0],
        "rhs": [["mul", ["ref", 2], ["ref", 1]], ["mul", ["ref", 2], ["ref", 0]]],
        "jacobian": [["const", 0], ["ref", 2], ["ref", 2], ["const", 0]],
        "energy": ["mul", ["ref", 0], ["ref", 0]]})";
// The stiffnesses of the Newton fixtures' runs: singular, exchanged, plain,
// stiff, non-finite.
inline constexpr double kNewtonParams[] = {16.0,  20.0, 3.0,  1000.0, 1e300, -16.0,
                                           16.0,  200.0, std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(), 0.5};

inline Model load(std::string_view text) {
    auto m = Model::from_json(text, velmo::testing::load_options());
    EXPECT_TRUE(m.ok()) << (m.ok() ? std::string() : m.error().message);
    if (!m.ok()) throw std::runtime_error("model did not load");
    return std::move(m).value();
}

}  // namespace velmo::testing

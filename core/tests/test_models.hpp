#pragma once
// Small model documents shared by the core tests.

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

inline Model load(std::string_view text) {
    auto m = Model::from_json(text, velmo::testing::load_options());
    EXPECT_TRUE(m.ok()) << (m.ok() ? std::string() : m.error().message);
    if (!m.ok()) throw std::runtime_error("model did not load");
    return std::move(m).value();
}

}  // namespace velmo::testing

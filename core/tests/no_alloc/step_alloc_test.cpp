// Steps run on buffers sized once in the workspace: an integration step,
// whatever Jacobian the model has, allocates nothing. An allocation per step
// would cost small models more than their arithmetic.

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "model/model.hpp"
#include "solver/steps.hpp"

namespace velmo {
namespace {

using velmo::testing::CountAllocations;

// A damped oscillator with a cubic spring, with or without its analytic
// Jacobian (without it the midpoint step takes forward differences).
std::string oscillator(bool with_jacobian) {
    std::string doc = R"({"n_states": 2, "n_inputs": 1, "n_params": 1, "param_values": [0.3],
        "rhs": [["ref", 1],
                ["add", ["sub", ["neg", ["mul", ["mul", ["ref", 0], ["ref", 0]], ["ref", 0]]],
                                ["mul", ["ref", 3], ["ref", 1]]], ["ref", 2]]],)";
    if (with_jacobian) {
        doc += R"("jacobian": [["const", 0.0], ["const", 1.0],
                    ["mul", ["const", -3.0], ["mul", ["ref", 0], ["ref", 0]]], ["neg", ["ref", 3]]],)";
    }
    doc += R"("energy": ["const", 0.0], "grad_H": [["const", 0.0], ["const", 0.0]],
        "port_outputs": [], "port_values": [], "outputs": [], "output_names": []})";
    return doc;
}

struct ConstantInput {
    void operator()(double, std::span<double> u) const { u[0] = 0.25; }
};

class StepAllocationTest : public ::testing::TestWithParam<bool> {};

TEST_P(StepAllocationTest, MidpointStepsAllocateNothing) {
    auto loaded = Model::from_json(oscillator(GetParam()));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    const Model& model = loaded.value();
    ASSERT_EQ(model.has_jacobian(), GetParam());
    SolverWorkspace ws(model, SolverMethod::Midpoint);
    ConstantInput fn;
    const InputFn input(fn);
    std::vector<double> x{1.0, 0.0};
    std::size_t allocations = 0;
    {
        CountAllocations counter;
        for (int i = 0; i < 20; ++i) {
            if (!midpoint_step(model, x, 0.05 * i, 0.05, input, SolverOptions{}, ws)) break;
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    // The steps did run, and took their Jacobians.
    EXPECT_GE(ws.stats.jacobian_evals, 20u);
    EXPECT_GT(ws.stats.newton_iterations, 0u);
    EXPECT_NE(x[0], 1.0);
}

INSTANTIATE_TEST_SUITE_P(Jacobians, StepAllocationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Analytic" : "Differences"; });

}  // namespace
}  // namespace velmo

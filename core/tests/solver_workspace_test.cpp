#include <vector>

#include <gtest/gtest.h>

#include "solver/solver_types.hpp"
#include "solver/step_code.hpp"
#include "test_models.hpp"

namespace velmo {
namespace {

const char* const kThreeStates =
    R"({"n_states": 3, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [["ref", 1], ["ref", 2], ["ref", 0]], "outputs": [["ref", 0]], "output_names": ["a"]})";

struct Sizes {
    SolverMethod method;
    std::size_t stages, step_outputs, jac;  // jac: n_states^2 where the method needs matrices
};

class WorkspaceForOneMethod : public ::testing::TestWithParam<Sizes> {};

TEST_P(WorkspaceForOneMethod, SizesOnlyWhatTheMethodUses) {
    const Model m = velmo::testing::load(kThreeStates);
    const Sizes c = GetParam();
    const SolverWorkspace ws(m, c.method);
    EXPECT_EQ(c.stages, ws.stages.size());
    EXPECT_EQ(c.step_outputs, ws.step_outputs.size());
    // The Newton vectors and the Jacobian share one buffer: on a model this
    // small what the opening with the first iteration in machine code writes.
    EXPECT_EQ(c.jac == 0 ? 0u : midpoint_first_len(3), ws.newton.size());
    EXPECT_EQ(c.jac, ws.iter.size());
    EXPECT_EQ(1u, ws.u.size());  // room for one input even without inputs
    EXPECT_EQ(1u, ws.outputs.size());
}

INSTANTIATE_TEST_SUITE_P(Methods, WorkspaceForOneMethod,
                         ::testing::Values(Sizes{SolverMethod::Euler, 3, 3, 0},
                                           Sizes{SolverMethod::Rk4, 15, 3, 0},
                                           Sizes{SolverMethod::Rk45, 24, 6, 0},
                                           Sizes{SolverMethod::Midpoint, 0, 0, 9}));

TEST(Workspace, ForEveryMethodHasEveryBufferZeroed) {
    const Model m = velmo::testing::load(kThreeStates);
    const SolverWorkspace ws(m);
    EXPECT_EQ(std::vector<double>(24, 0.0), ws.stages);
    EXPECT_EQ(std::vector<double>(6, 0.0), ws.step_outputs);
    EXPECT_EQ(std::vector<double>(9, 0.0), ws.iter);
    EXPECT_EQ(3u, ws.pivots.size());
}

}  // namespace
}  // namespace velmo

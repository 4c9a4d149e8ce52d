// How models get their machine code: which backend a load ends up with, what
// copies share, and that the code keeps working in a forked child.

#ifndef _WIN32  // fork() is POSIX only
#include <unistd.h>
#endif

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include "fork_wait.hpp"
#endif
#include "model/model.hpp"

namespace velmo {
namespace {

// Every group non-empty, with calls, selections and a spline.
constexpr const char* kAllGroups =
    R"({"n_states": 2, "n_inputs": 1, "n_params": 1, "param_values": [0.5],
        "rhs": [["mul", ["sin", ["ref", 0]], ["ref", 3]],
                ["max", ["exp", ["ref", 1]], ["pw", ["ref", 2], [0, 1, 2], [[0, 1, 0], [1, 1, -0.5]]]]],
        "jacobian": [["cos", ["ref", 0]], ["const", 0], ["const", 0], ["exp", ["ref", 1]]],
        "energy": ["mul", ["const", 0.5], ["pow", ["ref", 0], ["const", 2]]],
        "grad_H": [["ref", 0], ["const", 0]],
        "port_outputs": [["ref", 1]], "port_values": [["ref", 2]],
        "outputs": [["where", ["gt", ["ref", 0], ["const", 0]], ["ref", 4], ["neg", ["ref", 4]]]],
        "output_names": ["signed time"]})";

// Throws when the load fails, because gtest's ASSERT macros need a function returning void; the
// uncaught exception fails the calling test with the load's message.
Model load_with(Backend backend) {
    auto m = Model::from_json(kAllGroups, LoadOptions{backend});
    if (!m.ok()) throw std::runtime_error(m.error().message);
    return std::move(m).value();
}

TEST(NativeBackend, LoadsAsMachineCodeWhereverTheBuildCan) {
    // Asking for native code where it is unavailable is no error: the load succeeds and the model
    // reports the interpreter.
    EXPECT_EQ(NativeCode::available() ? Backend::Native : Backend::Interpreter,
              load_with(Backend::Native).backend());
    EXPECT_EQ(Backend::Interpreter, load_with(Backend::Interpreter).backend());
}

#ifdef VELMO_EXPECT_NATIVE_CODE
// The test above also passes on a fallback to the interpreter, so builds that define the macro
// demand machine code here.
TEST(NativeBackend, ThisBuildGeneratesMachineCode) {
    ASSERT_TRUE(NativeCode::available());
    const Model m = load_with(Backend::Native);
    EXPECT_EQ(Backend::Native, m.backend());
}
#endif

TEST(NativeBackend, CopiesShareTheCodeAndKeepTheirOwnParameters) {
    const Model a = load_with(Backend::Native);
    Model b = a;
    // One code object serves both models, so parameter values must reach it as data at each call.
    EXPECT_EQ(&a.code(), &b.code());
    const std::vector<double> p{2.0};
    b.set_param_values(p);
    const std::vector<double> x{1.0, 0.0}, u{0.0};
    // Slots run states, inputs, parameters, time, so ref 3 is the parameter and the first rhs
    // entry is sin(x0) times it: a keeps 0.5 while b uses 2.
    EXPECT_EQ(std::sin(1.0) * 0.5, a.rhs(x, u, 0)[0]);
    EXPECT_EQ(std::sin(1.0) * 2.0, b.rhs(x, u, 0)[0]);
}

TEST(NativeBackend, ReparametrisedModelSharesEverythingButItsParameters) {
    for (Backend backend : {Backend::Native, Backend::Interpreter}) {
        const Model a = load_with(backend);
        const std::vector<double> p{3.0};
        const Model b = a.with_param_values(p);
        EXPECT_EQ(&a.code(), &b.code());
        EXPECT_EQ(&a.rhs_programs()[0], &b.rhs_programs()[0]);
        EXPECT_EQ(0.5, a.param_values()[0]);
        EXPECT_EQ(3.0, b.param_values()[0]);
        const std::vector<double> x{1.0, 0.0}, u{0.0};
        EXPECT_EQ(std::sin(1.0) * 3.0, b.rhs(x, u, 0)[0]);
        EXPECT_EQ(std::sin(1.0) * 0.5, a.rhs(x, u, 0)[0]);
        EXPECT_EQ(a.n_states(), b.n_states());
        EXPECT_EQ(a.output_names(), b.output_names());
    }
}

TEST(NativeBackend, BothBackendsAgreeOnEveryGroup) {
    const Model n = load_with(Backend::Native), i = load_with(Backend::Interpreter);
    EvalWorkspace wn = n.new_workspace(), wi = i.new_workspace();
    // With u = s / 2, the spline's argument falls below its knots (-0.75), on them (0 and 1),
    // between them (0.5) and beyond them (3.5). Both branches of the where are taken too: zero of
    // either sign is not greater than zero, so it selects the negated time.
    for (double s : {-1.5, -0.0, 0.0, 1.0, 2.0, 7.0}) {
        const std::vector<double> x{s, 1.0 - s}, u{s * 0.5};
        // Compared without a tolerance: both backends must give equal doubles, though == lets 0.0
        // match -0.0, and a NaN on both sides would fail.
        EXPECT_EQ(i.rhs(x, u, s), n.rhs(x, u, s));
        EXPECT_EQ(i.jacobian(x, u, s), n.jacobian(x, u, s));
        EXPECT_EQ(i.energy(x, wi), n.energy(x, wn));
        EXPECT_EQ(i.grad_h(x, wi), n.grad_h(x, wn));
        EXPECT_EQ(i.outputs(x, u, s), n.outputs(x, u, s));
        EXPECT_EQ(i.port_outputs(x, u, s), n.port_outputs(x, u, s));
        EXPECT_EQ(i.supplied_power(x, u, s, wi), n.supplied_power(x, u, s, wn));
    }
}

#ifndef _WIN32
TEST(NativeBackend, CodeRunsInAForkedChild) {
    const Model m = load_with(Backend::Native);
    const std::vector<double> x{0.25, 0.5}, u{1.5};
    const std::vector<double> want = m.rhs(x, u, 3.0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child at once, so it runs neither the remaining tests nor inherited exit
    // handlers; the exit status alone carries its result.
    if (pid == 0) _exit(m.rhs(x, u, 3.0) == want ? 0 : 1);
    EXPECT_EQ(0, velmo::testing::wait_for_child(pid));
}
#endif

}  // namespace
}  // namespace velmo

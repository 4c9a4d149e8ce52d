// Whole steps as machine code (traced from the generic steps, see
// solver/step_code.hpp), and grid
// points recorded in one call (Model::record_code), against the steppers
// that call the model once per stage and the recording that evaluates each
// quantity on its own: random models with every operator, simulated with
// every method on the machine-code backend (whole steps, whole rk45
// attempts, midpoint openings, one-call records) and on the interpreter (the
// stage-by-stage steppers, a call per quantity), must give the same results (grid, states,
// recorded inputs, energies, supplied powers, outputs), counters and errors,
// with held, interpolated and absent inputs.

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expr/operators.hpp"
#include "solver/simulate.hpp"
#include "solver/step_code.hpp"
#include "random_models.hpp"
#include "solver_test_util.hpp"
#include "test_models.hpp"

namespace velmo {
namespace {

// The whole-step code of `method` for runs without inputs.
const CompiledGroup* code_for(const Model& model, SolverMethod method) {
    EvalWorkspace ws = model.new_workspace();
    return with_method(method, [&](auto m) { return step_code<decltype(m)>(model, InputSource::Absent, ws); });
}

bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;  // payloads are not part of the contract
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

Model load(const std::string& text, Backend backend) {
    auto m = Model::from_json(text, LoadOptions{backend});
    if (!m) throw std::runtime_error("test model does not load: " + m.error().message + "\n" + text);
    return std::move(m).value();
}

using testing::kConstants;
using testing::ModelWriter;

struct Shape {
    std::size_t n_states, n_inputs, n_params;
    bool jacobian;
};

// Input values whose held or interpolated rows differ from plain arithmetic
// on them: infinities and NaN turn interpolation into NaN, a zero slope
// times an infinite one is NaN, -0.0 plus 0.0 is 0.0.
const double kSpecialInputs[] = {1.5, -0.0, 0.0, INFINITY, -2.0, 1e308, -1e308, NAN, 0.25, -INFINITY, -0.0};

template <class Values>
void expect_same_values(const Values& a, const Values& b, const char* what, const std::string& label) {
    ASSERT_EQ(a.size(), b.size()) << what << "\n" << label;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(same_bits(a[i], b[i]))
            << label << "\n" << what << " value " << i << ": " << a[i] << " against " << b[i];
    }
}

void expect_same_results(const SimResult& a, const SimResult& b, const std::string& label) {
    expect_same_values(a.t, b.t, "time", label);
    expect_same_values(a.x, b.x, "state", label);
    expect_same_values(a.u, b.u, "input", label);
    expect_same_values(a.energy, b.energy, "energy", label);
    expect_same_values(a.supplied_power, b.supplied_power, "supplied power", label);
    expect_same_values(a.outputs, b.outputs, "output", label);
    SCOPED_TRACE(label);
    solver_testing::expect_same_stats(a.stats, b.stats);
}

class StepCode : public ::testing::TestWithParam<Shape> {};

TEST_P(StepCode, WholeStepsGiveTheStageByStageBits) {
    const Shape shape = GetParam();
    int compared_runs = 0;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        ModelWriter w{std::mt19937_64(seed * 7919 + shape.n_states), shape.n_states, shape.n_inputs,
                      shape.n_params, {}};
        const std::string doc = w.document(shape.jacobian);
        const Model native = load(doc, Backend::Native);
        const Model interp = load(doc, Backend::Interpreter);
        ASSERT_EQ(code_for(interp, SolverMethod::Rk4), nullptr);
        ASSERT_EQ(interp.record_code(true), nullptr);
        if (native.backend() == Backend::Native) {
            ASSERT_NE(native.record_code(true), nullptr);
        }

        std::vector<double> t(30);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = 0.02 * static_cast<double>(i) - 0.1;
        // Smooth rows, and rows with values whose interpolation is not the
        // row itself (infinities, NaN, signed zeros, huge values).
        std::vector<double> smooth(30 * shape.n_inputs), special(smooth.size());
        for (std::size_t i = 0; i < smooth.size(); ++i) {
            smooth[i] = std::sin(0.7 * static_cast<double>(i));
            special[i] = kSpecialInputs[(i + seed) % std::size(kSpecialInputs)];
        }
        std::vector<double> x0(shape.n_states);
        for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = kConstants[(seed + i) % std::size(kConstants)];

        for (SolverMethod method : {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45,
                                    SolverMethod::Midpoint}) {
            for (InputInterp interp_kind : {InputInterp::Hold, InputInterp::Linear}) {
                for (const std::vector<double>* rows : {&smooth, &special, static_cast<std::vector<double>*>(nullptr)}) {
                    InputSeries inputs;
                    inputs.interp = interp_kind;
                    if (rows != nullptr && shape.n_inputs > 0) inputs.rows = std::span<const double>(*rows);
                    SolverOptions options;
                    options.max_substeps = 2000;  // random models may need endless substeps
                    // Nothing, energies only, or everything recorded.
                    options.record_energy = rows != &smooth;
                    options.record_outputs = rows == &special;
                    auto a = simulate(native, x0, t, inputs, method, options);
                    auto b = simulate(interp, x0, t, inputs, method, options);
                    const std::string label = "seed " + std::to_string(seed) + " " +
                                              solver_method_name(method) + "\n" + doc;
                    ASSERT_EQ(a.ok(), b.ok()) << label;
                    if (!a.ok()) {
                        EXPECT_EQ(a.error().display(), b.error().display()) << label;
                        continue;
                    }
                    ++compared_runs;
                    expect_same_results(a.value(), b.value(), label);
                }
            }
        }
    }
    // Most random models blow up at some point; enough must run to the end.
    EXPECT_GT(compared_runs, 30);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StepCode,
                         ::testing::Values(Shape{1, 0, 0, false}, Shape{2, 1, 1, false},
                                           Shape{2, 1, 1, true}, Shape{3, 2, 2, true},
                                           Shape{6, 1, 2, false}, Shape{9, 1, 1, true}),
                         [](const auto& info) {
                             const Shape& s = info.param;
                             return std::to_string(s.n_states) + "_states_" +
                                    std::to_string(s.n_inputs) + "_inputs" +
                                    (s.jacobian ? "_jacobian" : "");
                         });

// A piece of code per source of the inputs, each reading what its source
// has (step_code.hpp); a model without inputs only ever runs without them.
TEST(StepCode, EverySourceOfInputsHasItsOwnCode) {
    const std::string with_input = R"({"n_states": 1, "n_inputs": 1, "n_params": 0, "param_values": [],
                                       "rhs": [["sub", ["ref", 1], ["ref", 0]]]})";
    const std::string without = R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
                                    "rhs": [["neg", ["ref", 0]]]})";
    const Model a = load(with_input, Backend::Native);
    const Model b = load(without, Backend::Native);
    if (a.backend() != Backend::Native) GTEST_SKIP() << "no machine code on this platform";
    EvalWorkspace ws = a.new_workspace();
    for (SolverMethod method : {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45,
                                SolverMethod::Midpoint}) {
        with_method(method, [&](auto m) {
            using M = decltype(m);
            for (InputSource source : {InputSource::Absent, InputSource::Held, InputSource::Interpolated}) {
                EXPECT_NE(step_code<M>(a, source, ws), nullptr) << solver_method_name(method);
                const bool expected = source == InputSource::Absent;
                EXPECT_EQ(step_code<M>(b, source, ws) != nullptr, expected) << solver_method_name(method);
            }
            // The pieces differ: held code reads one row, interpolated two.
            EXPECT_NE(step_code<M>(a, InputSource::Held, ws)->graph().nodes().size(),
                      step_code<M>(a, InputSource::Interpolated, ws)->graph().nodes().size());
        });
    }
}

TEST(StepCode, OnlySmallRightHandSidesGetWholeSteps) {
    const std::string small = R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
                                  "rhs": [["neg", ["ref", 0]]]})";
    // 200 states of four distinct nodes each are beyond the size limit.
    std::string rhs;
    for (int i = 0; i < 200; ++i) {
        rhs += std::string(i ? ", " : "") + "[\"sin\", [\"add\", [\"ref\", " + std::to_string(i) +
               "], [\"const\", " + std::to_string(i) + ".5]]]";
    }
    const std::string large = R"({"n_states": 200, "n_inputs": 0, "n_params": 0, "param_values": [],
                                  "rhs": [)" + rhs + "]}";
    const Model s = load(small, Backend::Native);
    const Model l = load(large, Backend::Native);
    if (s.backend() == Backend::Native) {
        EXPECT_NE(code_for(s, SolverMethod::Euler), nullptr);
        EXPECT_NE(code_for(s, SolverMethod::Rk4), nullptr);
        EXPECT_NE(code_for(s, SolverMethod::Rk45), nullptr);
        EXPECT_NE(code_for(s, SolverMethod::Midpoint), nullptr);
    }
    EXPECT_EQ(code_for(l, SolverMethod::Euler), nullptr);
    EXPECT_EQ(code_for(l, SolverMethod::Rk4), nullptr);
    EXPECT_EQ(code_for(l, SolverMethod::Rk45), nullptr);
    EXPECT_EQ(code_for(l, SolverMethod::Midpoint), nullptr);
    // Both still step the same way.
    const std::vector<double> x0(200, 1.0), t{0.0, 0.5, 1.0};
    for (SolverMethod m : {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45,
                           SolverMethod::Midpoint}) {
        auto a = simulate(l, x0, t, InputSeries{}, m, SolverOptions{});
        auto b = simulate(load(large, Backend::Interpreter), x0, t, InputSeries{}, m, SolverOptions{});
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a.value().x, b.value().x);
    }
}

// The midpoint Newton paths with the attempt's opening in machine code
// against the stage-by-stage attempt: singular iteration matrices, row
// exchanges, many iterations (the factors kept and refreshed), max_newton
// reached, retries by halves, infinite residuals and NaN, with and without
// the analytic Jacobian. Same states, counters and errors. The iterations'
// own pieces (run by lanes, see lockstep_test.cpp) exist for these models.
TEST(StepCode, MidpointNewtonPathsGiveTheStageByStageBits) {
    const std::string docs[] = {velmo::testing::van_der_pol(true), velmo::testing::van_der_pol(false),
                                velmo::testing::kExchangePair};
    int compared = 0;
    for (const std::string& doc : docs) {
        const Model native = load(doc, Backend::Native);
        const Model interp = load(doc, Backend::Interpreter);
        if (native.backend() == Backend::Native) {
            EvalWorkspace ws = native.new_workspace();
            for (auto piece : {MidpointMethod::kFreshIteration, MidpointMethod::kKeptIteration})
                EXPECT_NE(step_code<MidpointMethod>(native, InputSource::Absent, ws, piece), nullptr);
        }
        for (double p : velmo::testing::kNewtonParams) {
            for (std::uint64_t max_newton : {50u, 5u, 2u}) {
                const std::vector<double> params{p};
                const Model a = native.with_param_values(params);
                const Model b = interp.with_param_values(params);
                std::vector<double> t(17);
                for (std::size_t i = 0; i < t.size(); ++i) t[i] = 0.125 * static_cast<double>(i);
                const std::vector<double> x0{0.5, -0.25};
                SolverOptions options;
                options.max_newton = max_newton;
                auto ra = simulate(a, x0, t, InputSeries{}, SolverMethod::Midpoint, options);
                auto rb = simulate(b, x0, t, InputSeries{}, SolverMethod::Midpoint, options);
                const std::string label = "p " + std::to_string(p) + " max_newton " +
                                          std::to_string(max_newton) + "\n" + doc;
                ASSERT_EQ(ra.ok(), rb.ok()) << label;
                if (!ra.ok()) {
                    EXPECT_EQ(ra.error().display(), rb.error().display()) << label;
                    continue;
                }
                ++compared;
                expect_same_results(ra.value(), rb.value(), label);
            }
        }
    }
    EXPECT_GT(compared, 20);
}

// The ways an attempt leaves the opening with its first iteration (one
// piece of machine code for one run) before that iteration: the predictor
// already converged (a model at rest), an analytic Jacobian that is not
// finite though the derivative is (the differences replace it), and the
// first factors singular. Same states, counters, errors and log of accepted
// attempts (with each one's midpoint) as stage by stage.
TEST(StepCode, MidpointFirstIterationLeftBeforeItsIteration) {
    const std::string at_rest =
        R"({"n_states": 2, "n_inputs": 0, "n_params": 1, "param_values": [0.0],
            "rhs": [["mul", ["ref", 2], ["ref", 1]], ["mul", ["ref", 2], ["ref", 0]]],
            "jacobian": [["const", 0], ["ref", 2], ["ref", 2], ["const", 0]],
            "energy": ["mul", ["ref", 0], ["ref", 0]]})";
    // d/dx0 of -x0 written as -1 + 0 / (x0 - x0): NaN for every finite x0.
    const std::string nan_jacobian =
        R"({"n_states": 2, "n_inputs": 0, "n_params": 1, "param_values": [2.0],
            "rhs": [["ref", 1], ["sub", ["neg", ["mul", ["ref", 2], ["ref", 0]]], ["ref", 1]]],
            "jacobian": [["const", 0], ["const", 1],
                         ["add", ["neg", ["ref", 2]], ["div", ["const", 0], ["sub", ["ref", 0], ["ref", 0]]]],
                         ["const", -1]],
            "energy": ["mul", ["ref", 0], ["ref", 0]]})";
    struct Case {
        std::string doc;
        double param;
    };
    // p = 16 on steps of 0.125: the first iteration matrix of the exchange pair is singular.
    const Case cases[] = {{at_rest, 0.0}, {nan_jacobian, 2.0}, {velmo::testing::kExchangePair, 16.0},
                          {velmo::testing::kExchangePair, 3.0}};
    for (const Case& c : cases) {
        const std::vector<double> params{c.param};
        const Model native = load(c.doc, Backend::Native).with_param_values(params);
        const Model interp = load(c.doc, Backend::Interpreter).with_param_values(params);
        if (native.backend() == Backend::Native) {
            EvalWorkspace ws = native.new_workspace();
            EXPECT_NE(step_code<MidpointMethod>(native, InputSource::Absent, ws, MidpointMethod::kFirstIteration),
                      nullptr);
        }
        std::vector<double> t(17);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = 0.125 * static_cast<double>(i);
        const std::vector<double> x0{0.5, -0.25};
        std::vector<double> log_a, log_b;
        SolverOptions options_a, options_b;
        options_a.accepted_attempts = &log_a;
        options_b.accepted_attempts = &log_b;
        auto ra = simulate(native, x0, t, InputSeries{}, SolverMethod::Midpoint, options_a);
        auto rb = simulate(interp, x0, t, InputSeries{}, SolverMethod::Midpoint, options_b);
        const std::string label = "p " + std::to_string(c.param) + "\n" + c.doc;
        ASSERT_EQ(ra.ok(), rb.ok()) << label;
        if (!ra.ok()) {
            EXPECT_EQ(ra.error().display(), rb.error().display()) << label;
            continue;
        }
        expect_same_results(ra.value(), rb.value(), label);
        expect_same_values(log_a, log_b, "log of accepted attempts", label);
        EXPECT_FALSE(log_a.empty()) << label;
    }
}

}  // namespace
}  // namespace velmo

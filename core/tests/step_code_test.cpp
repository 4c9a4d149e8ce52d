// Whole explicit steps as machine code (expr/step_graph.hpp) against the
// steppers that call the model once per stage: random models with every
// operator, simulated with every method on the machine-code backend (whole
// steps, whole rk45 attempts, midpoint openings) and on the interpreter (the
// stage-by-stage steppers), must give the same states, counters and errors.

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expr/operators.hpp"
#include "solver/simulate.hpp"

namespace velmo {
namespace {

bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;  // payloads are not part of the contract
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

Model load(const std::string& text, Backend backend) {
    auto m = Model::from_json(text, LoadOptions{backend});
    if (!m) throw std::runtime_error("test model does not load: " + m.error().message + "\n" + text);
    return std::move(m).value();
}

// Finite constants only: documents cannot write NaN or infinities.
const double kConstants[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, -2.5, 1e-300, 1e300, 0.1, 4.0};

struct ModelWriter {
    std::mt19937_64 rng;
    std::size_t n_states, n_inputs, n_params;
    std::vector<std::string> pool;  // earlier subtrees, repeated verbatim

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    std::string leaf() {
        const std::size_t slots = n_states + n_inputs + n_params + 1;
        if (pick(10) < 7) return "[\"ref\", " + std::to_string(pick(static_cast<int>(slots))) + "]";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", kConstants[pick(static_cast<int>(std::size(kConstants)))]);
        return std::string("[\"const\", ") + buf + "]";
    }

    std::string tree(int depth) {
        if (!pool.empty() && pick(10) < 3) return pool[pick(static_cast<int>(pool.size()))];
        if (depth == 0 || pick(10) < 2) return leaf();
        const OperatorInfo& op = kOperatorList[2 + pick(static_cast<int>(kOperatorCount) - 2)];
        std::string s = "[\"" + std::string(op.name) + "\"";
        if (op.op == OpCode::Pw) {
            s += ", " + tree(depth - 1) + ", [-1, 0, 2], [[0.5, 1, -1], [0.25, -2, 0.75]]]";
        } else {
            for (int i = 0; i < arity(op.op); ++i) s += ", " + tree(depth - 1);
            s += "]";
        }
        if (pick(4) == 0) pool.push_back(s);
        return s;
    }

    std::string document(bool with_jacobian) {
        std::string s = "{\"n_states\": " + std::to_string(n_states) +
                        ", \"n_inputs\": " + std::to_string(n_inputs) +
                        ", \"n_params\": " + std::to_string(n_params) + ", \"param_values\": [";
        for (std::size_t i = 0; i < n_params; ++i) s += (i ? ", " : "") + std::to_string(0.25 + 0.5 * i);
        s += "], \"rhs\": [";
        for (std::size_t i = 0; i < n_states; ++i) s += (i ? ", " : "") + tree(4);
        s += "]";
        if (with_jacobian) {
            s += ", \"jacobian\": [";
            for (std::size_t i = 0; i < n_states * n_states; ++i) s += (i ? ", " : "") + tree(3);
            s += "]";
        }
        return s + "}";
    }
};

struct Shape {
    std::size_t n_states, n_inputs, n_params;
    bool jacobian;
};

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
        ASSERT_EQ(interp.step_code(StepKind::Rk4), nullptr);

        std::vector<double> t(30), rows(30 * shape.n_inputs);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = 0.02 * static_cast<double>(i) - 0.1;
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.7 * static_cast<double>(i));
        std::vector<double> x0(shape.n_states);
        for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = kConstants[(seed + i) % std::size(kConstants)];

        for (SolverMethod method : {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45,
                                    SolverMethod::Midpoint}) {
            for (InputInterp interp_kind : {InputInterp::Hold, InputInterp::Linear}) {
                InputSeries inputs;
                inputs.interp = interp_kind;
                if (shape.n_inputs > 0) inputs.rows = std::span<const double>(rows);
                SolverOptions options;
                options.max_substeps = 2000;  // random models may need endless substeps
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
                const SimResult& ra = a.value();
                const SimResult& rb = b.value();
                ASSERT_EQ(ra.x.size(), rb.x.size());
                for (std::size_t i = 0; i < ra.x.size(); ++i) {
                    ASSERT_TRUE(same_bits(ra.x[i], rb.x[i]))
                        << label << "\nstate value " << i << ": " << ra.x[i] << " against " << rb.x[i];
                }
                EXPECT_EQ(ra.stats.steps, rb.stats.steps) << label;
                EXPECT_EQ(ra.stats.rhs_evals, rb.stats.rhs_evals) << label;
                EXPECT_EQ(ra.stats.rejected_steps, rb.stats.rejected_steps) << label;
                EXPECT_EQ(ra.stats.newton_iterations, rb.stats.newton_iterations) << label;
                EXPECT_EQ(ra.stats.jacobian_evals, rb.stats.jacobian_evals) << label;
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
        EXPECT_NE(s.step_code(StepKind::Euler), nullptr);
        EXPECT_NE(s.step_code(StepKind::Rk4), nullptr);
        EXPECT_NE(s.step_code(StepKind::Rk45Attempt), nullptr);
        EXPECT_NE(s.step_code(StepKind::MidpointOpening), nullptr);
    }
    EXPECT_EQ(l.step_code(StepKind::Euler), nullptr);
    EXPECT_EQ(l.step_code(StepKind::Rk4), nullptr);
    EXPECT_EQ(l.step_code(StepKind::Rk45Attempt), nullptr);
    EXPECT_EQ(l.step_code(StepKind::MidpointOpening), nullptr);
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

}  // namespace
}  // namespace velmo

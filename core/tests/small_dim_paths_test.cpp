// Models of up to four states step with their size known at compile time;
// larger ones take the general loops. The two must give the same bits: here a
// nonlinear two-state model runs as it is and padded with states that stay
// zero (zero derivative, zero Jacobian rows and columns), which adds no
// operation that could change the first two states. Padding to three or four
// states stays on the compile-time paths, padding to six or twelve takes the
// general ones; every run must match the unpadded one bit for bit, counters
// included.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "solver/simulate.hpp"
#include "solver_test_util.hpp"

namespace velmo {
namespace {

using solver_testing::load_model;

std::string ref(std::size_t slot) { return "[\"ref\", " + std::to_string(slot) + "]"; }

std::string binary(const char* op, const std::string& a, const std::string& b) {
    return std::string("[\"") + op + "\", " + a + ", " + b + "]";
}

std::string constant(double v) { return "[\"const\", " + solver_testing::json_number(v) + "]"; }

// A driven Duffing oscillator with a slow drift in time:
//   dq/dt = p/m
//   dp/dt = -k q - a q^3 - c p/m + u + 0.25 sin(t)
// followed by `pad` states with zero derivative. Slots: states, the input,
// the parameters k, a, c, m, time.
std::string padded_duffing(std::size_t pad) {
    const std::size_t n = 2 + pad;
    const std::string q = ref(0), p = ref(1), u = ref(n);
    const std::string k = ref(n + 1), a = ref(n + 2), c = ref(n + 3), m = ref(n + 4);
    const std::string t = ref(n + 5);
    const std::string zero = constant(0.0);

    std::vector<std::string> rhs(n, zero);
    rhs[0] = binary("div", p, m);
    const std::string cubic = binary("mul", a, binary("mul", binary("mul", q, q), q));
    std::string force = binary("sub", "[\"neg\", " + binary("mul", k, q) + "]", cubic);
    force = binary("sub", force, binary("div", binary("mul", c, p), m));
    force = binary("add", force, u);
    rhs[1] = binary("add", force, binary("mul", constant(0.25), "[\"sin\", " + t + "]"));

    std::vector<std::string> jac(n * n, zero);
    jac[0 * n + 1] = binary("div", constant(1.0), m);
    jac[1 * n + 0] = binary("sub", "[\"neg\", " + k + "]",
                            binary("mul", binary("mul", constant(3.0), a), binary("mul", q, q)));
    jac[1 * n + 1] = "[\"neg\", " + binary("div", c, m) + "]";

    auto list = [](const std::vector<std::string>& items) {
        std::string s = "[";
        for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
        return s + "]";
    };
    const std::string energy = binary("add", binary("div", binary("mul", p, p), binary("mul", constant(2.0), m)),
                                      binary("div", binary("mul", k, binary("mul", q, q)), constant(2.0)));
    return "{\"n_states\": " + std::to_string(n) +
           ", \"n_inputs\": 1, \"n_params\": 4, \"param_values\": [1.0, 4.0, 0.3, 0.5], "
           "\"rhs\": " + list(rhs) + ", \"jacobian\": " + list(jac) + ", \"energy\": " + energy +
           ", \"outputs\": [" + q + ", " + binary("mul", p, u) + "], \"output_names\": [\"q\", \"pu\"]}";
}

struct Scenario {
    const char* name;
    SolverMethod method;
    std::size_t points;
    double t_end;
    std::uint64_t max_newton;
};

// The coarse midpoint grid with few Newton iterations makes steps fail and
// retry as halves; the coarse rk45 grid makes it reject and shrink steps.
const Scenario kScenarios[] = {
    {"euler", SolverMethod::Euler, 2001, 10.0, 50},
    {"rk4", SolverMethod::Rk4, 501, 10.0, 50},
    {"rk45", SolverMethod::Rk45, 41, 10.0, 50},
    {"midpoint", SolverMethod::Midpoint, 401, 10.0, 50},
    {"midpoint_retrying", SolverMethod::Midpoint, 21, 10.0, 3},
};

struct PaddedRun {
    SimResult result;
    std::size_t n_states;
};

PaddedRun run_padded(const Scenario& sc, std::size_t pad) {
    const Model model = load_model(padded_duffing(pad));
    std::vector<double> t(sc.points), rows(sc.points);
    for (std::size_t i = 0; i < sc.points; ++i) {
        t[i] = sc.t_end * static_cast<double>(i) / static_cast<double>(sc.points - 1);
        rows[i] = 0.8 * std::sin(1.3 * t[i]);
    }
    std::vector<double> x0(2 + pad, 0.0);
    x0[0] = 1.0;
    x0[1] = -0.5;
    InputSeries inputs;
    inputs.rows = std::span<const double>(rows);
    inputs.interp = InputInterp::Linear;
    SolverOptions options;
    options.max_newton = sc.max_newton;
    auto r = simulate(model, x0, t, inputs, sc.method, options);
    if (!r) throw std::runtime_error(r.error().display());
    return {std::move(r).value(), 2 + pad};
}

// Empty when both hold the same bits.
std::string compare(const char* what, std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) return std::string(what) + ": sizes differ";
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i]))
            return std::string(what) + "[" + std::to_string(i) + "] differs";
    }
    return "";
}

std::vector<double> first_two_states(const PaddedRun& run) {
    std::vector<double> out;
    for (std::size_t i = 0; i < run.result.t.size(); ++i) {
        const double* row = run.result.x.data() + i * run.n_states;
        out.push_back(row[0]);
        out.push_back(row[1]);
    }
    return out;
}

class SmallDimPaths : public ::testing::TestWithParam<std::tuple<Scenario, std::size_t>> {};

TEST_P(SmallDimPaths, PaddedRunMatchesTheTwoStateRunBitForBit) {
    const auto& [sc, pad] = GetParam();
    const PaddedRun plain = run_padded(sc, 0);
    const PaddedRun padded = run_padded(sc, pad);

    EXPECT_EQ(compare("states", first_two_states(padded), first_two_states(plain)), "");
    EXPECT_EQ(compare("inputs", padded.result.u, plain.result.u), "");
    EXPECT_EQ(compare("energy", padded.result.energy, plain.result.energy), "");
    EXPECT_EQ(compare("outputs", padded.result.outputs, plain.result.outputs), "");
    for (std::size_t i = 0; i < padded.result.t.size(); ++i) {
        for (std::size_t j = 2; j < padded.n_states; ++j) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(padded.result.x[i * padded.n_states + j]), 0u)
                << "padding state " << j << " at point " << i;
        }
    }
    solver_testing::expect_same_stats(padded.result.stats, plain.result.stats);
}

// The scenarios must exercise what they are there for.
TEST(SmallDimPaths, ScenariosRejectAndRetrySteps) {
    EXPECT_GT(run_padded(kScenarios[2], 0).result.stats.rejected_steps, 0u);
    EXPECT_GT(run_padded(kScenarios[4], 0).result.stats.rejected_steps, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SmallDimPaths,
    ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::Values(1, 2, 4, 10)),
    [](const auto& info) {
        const Scenario& sc = std::get<0>(info.param);
        return std::string(sc.name) + "_" + std::to_string(2 + std::get<1>(info.param)) + "_states";
    });

}  // namespace
}  // namespace velmo

// Whole steps made on first use: loading makes none, a run makes only the
// pieces it asks for, every thread and every copy of a model gets the one
// piece that won, and runs racing to make it give the bits of a run alone.

#include <atomic>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "model/lazy_steps.hpp"
#include "solver/simulate.hpp"
#include "solver/step_code.hpp"

namespace velmo {
namespace {

const char* const kOscillator = R"({"n_states": 2, "n_inputs": 1, "n_params": 1, "param_values": [0.3],
    "rhs": [["ref", 1], ["sub", ["ref", 2], ["add", ["ref", 0], ["mul", ["ref", 3], ["ref", 1]]]]]})";

Model load(const char* text) {
    auto m = Model::from_json(text);
    if (!m) throw std::runtime_error(m.error().message);
    return std::move(m).value();
}

TEST(LazySteps, EachSlotIsMadeOnceAndKept) {
    const LazySteps steps(3);
    int made = 0;
    auto make = [&] {
        ++made;
        return CompiledGroup();
    };
    const CompiledGroup* first = &steps.get(1, make);
    EXPECT_EQ(&steps.get(1, make), first);
    EXPECT_EQ(made, 1);
    EXPECT_NE(&steps.get(2, make), first);
    EXPECT_EQ(made, 2);
}

// Threads that all find the slot empty each make a piece; one is kept and
// every thread is handed that one.
TEST(LazySteps, RacingThreadsAllGetTheWinner) {
    for (int round = 0; round < 20; ++round) {
        const LazySteps steps(1);
        std::atomic<int> ready{0};
        std::vector<const CompiledGroup*> got(4, nullptr);
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < got.size(); ++k) {
            threads.emplace_back([&, k] {
                ready.fetch_add(1);
                while (ready.load() < static_cast<int>(got.size())) {
                }
                got[k] = &steps.get(0, [] { return CompiledGroup(); });
            });
        }
        for (std::thread& t : threads) t.join();
        for (const CompiledGroup* g : got) EXPECT_EQ(g, got[0]);
    }
}

// The first run of a method makes the pieces of its source of inputs only,
// and a copy of the model (its own parameters) finds them made.
TEST(LazySteps, ARunMakesItsOwnPiecesOnly) {
    const Model model = load(kOscillator);
    if (model.backend() != Backend::Native) GTEST_SKIP() << "no machine code on this platform";
    const std::vector<double> grid = {0.0, 0.1, 0.2};
    const std::vector<double> rows = {1.0, 2.0, 3.0};
    InputSeries held;
    held.rows = std::span<const double>(rows);
    ASSERT_TRUE(simulate(model, std::vector<double>{1.0, 0.0}, grid, held, SolverMethod::Rk4, {}).ok());

    // What was made is found again without making anything.
    const ModelCode& code = model.code();
    int made = 0;
    auto count = [&] {
        ++made;
        return CompiledGroup();
    };
    code.steps.get(step_slot<Rk4Method>(InputSource::Held), count);
    EXPECT_EQ(made, 0);
    for (SolverMethod method : kSolverMethods) {
        with_method(method, [&](auto m) {
            using M = decltype(m);
            for (InputSource source : {InputSource::Absent, InputSource::Held, InputSource::Interpolated}) {
                if (std::is_same_v<M, Rk4Method> && source == InputSource::Held) continue;
                made = 0;
                code.steps.get(step_slot<M>(source), count);
                EXPECT_EQ(made, 1) << solver_method_name(method) << " made without being asked for";
            }
        });
    }

    const double other = 0.7;
    const Model copy = model.with_param_values(std::span<const double>(&other, 1));
    EvalWorkspace ws = model.new_workspace();
    EvalWorkspace copy_ws = copy.new_workspace();
    EXPECT_EQ(step_code<Rk4Method>(model, InputSource::Held, ws),
              step_code<Rk4Method>(copy, InputSource::Held, copy_ws));
}

// Asking for a piece makes the caller's scratch large enough to run it.
TEST(LazySteps, TheScratchGrowsToThePiece) {
    const Model model = load(kOscillator);
    if (model.backend() != Backend::Native) GTEST_SKIP() << "no machine code on this platform";
    EvalWorkspace ws = model.new_workspace();
    const CompiledGroup* code = step_code<Rk45Method>(model, InputSource::Interpolated, ws);
    ASSERT_NE(code, nullptr);
    EXPECT_GT(code->scratch_len(), model.code().scratch_len);
    EXPECT_GE(ws.values.size(), code->scratch_len());
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    }
    return true;
}

// Threads that start one model's first runs at once (each racing to make
// the pieces) end on the bits of the same run made alone on a fresh load.
TEST(LazySteps, FirstRunsFromManyThreadsAgreeWithARunAlone) {
    std::vector<double> grid;
    for (int i = 0; i <= 50; ++i) grid.push_back(0.02 * i);
    std::vector<double> rows;
    for (std::size_t i = 0; i < grid.size(); ++i) rows.push_back(std::sin(0.3 * static_cast<double>(i)));
    InputSeries inputs;
    inputs.rows = std::span<const double>(rows);
    inputs.interp = InputInterp::Linear;
    const std::vector<double> x0 = {1.0, -0.5};
    for (SolverMethod method : kSolverMethods) {
        auto alone = simulate(load(kOscillator), x0, grid, inputs, method, {});
        ASSERT_TRUE(alone.ok());
        const Model shared = load(kOscillator);
        std::atomic<int> ready{0};
        std::vector<std::vector<double>> got(4);
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < got.size(); ++k) {
            threads.emplace_back([&, k] {
                ready.fetch_add(1);
                while (ready.load() < static_cast<int>(got.size())) {
                }
                auto r = simulate(shared, x0, grid, inputs, method, {});
                if (r.ok()) got[k].assign(r.value().x.begin(), r.value().x.end());
            });
        }
        for (std::thread& t : threads) t.join();
        for (const std::vector<double>& x : got) {
            const std::vector<double> expected(alone.value().x.begin(), alone.value().x.end());
            EXPECT_TRUE(same_bits(x, expected)) << solver_method_name(method);
        }
    }
}

}  // namespace
}  // namespace velmo

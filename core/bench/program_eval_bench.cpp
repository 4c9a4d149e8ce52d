// Cost of interpreting a program against the same arithmetic written in C++.
//
// The expression is a left-deep chain of 125 blocks
//   acc = (acc * x[a] + k[i]) - x[b] * m[i]
// (8 instructions each: Ref, Mul, Const, Add, Ref, Const, Mul, Sub) with one
// piecewise polynomial applied half way: 1002 instructions in all.

#include <array>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>

#include "expr/program.hpp"

namespace {

using velmo::Instruction;
using velmo::OpCode;

// The program has 1 + 8 * 125 + 1 instructions: the opening Ref, the blocks and the piecewise
// step.
constexpr int kBlocks = 125;
constexpr int kPwBlock = 62;
// Must equal the number of values in kTable, since a_of and b_of wrap at it.
constexpr std::size_t kSlots = 6;

double k_of(int i) { return 1.0 / (i + 2); }
double m_of(int i) { return 0.001 * i; }
std::size_t a_of(int i) { return static_cast<std::size_t>(i) % kSlots; }
// One slot ahead of a_of, so a block reads two different slots: block 5 reads x[5] and x[0].
std::size_t b_of(int i) { return static_cast<std::size_t>(i + 1) % kSlots; }

// Five breakpoints bound four intervals, hence four rows of coefficients.
velmo::PiecewiseTable table() {
    return {{-1.0, 0.0, 0.5, 1.0, 2.0}, {{0, 1, 0}, {0, 1, 0.5}, {0.125, 1.5, 0}, {0.875, 1, -0.25}}};
}

// Emits postfix code in which acc stays at the bottom of the stack, so the depth never exceeds
// three. With kTable, block 0 computes (0.9 * 0.9 + 0.5) - 0.7 * 0 = 1.31.
velmo::Program build() {
    std::vector<Instruction> ins{Instruction::ref(0)};
    for (int i = 0; i < kBlocks; ++i) {
        ins.push_back(Instruction::ref(a_of(i)));
        ins.push_back(Instruction::plain(OpCode::Mul));
        ins.push_back(Instruction::constant(k_of(i)));
        ins.push_back(Instruction::plain(OpCode::Add));
        ins.push_back(Instruction::ref(b_of(i)));
        ins.push_back(Instruction::constant(m_of(i)));
        ins.push_back(Instruction::plain(OpCode::Mul));
        ins.push_back(Instruction::plain(OpCode::Sub));
        // Comes after the block's Sub, so it replaces the finished acc. Index 0 is the only table
        // passed to from_parts.
        if (i == kPwBlock) ins.push_back(Instruction::pw(0));
    }
    return std::move(velmo::Program::from_parts(std::move(ins), {table()})).value();
}

// The same computation as straight-line native code.
double hand_written(const double* x, const std::array<double, kBlocks>& k,
                    const std::array<double, kBlocks>& m, const velmo::PiecewiseTable& pw) {
    double acc = x[0];
    for (int i = 0; i < kBlocks; ++i) {
        // Keep this grouping: BM_HandWritten compares for exact equality, and regrouping or fusing
        // a multiply with an add can change the last bit.
        acc = (acc * x[a_of(i)] + k[i]) - x[b_of(i)] * m[i];
        if (i == kPwBlock) acc = velmo::eval_piecewise(pw, acc);
    }
    return acc;
}

const std::vector<double> kTable{0.9, 0.7, 0.95, 0.6, 0.8, 0.99};

void BM_ProgramEval(benchmark::State& state) {
    const velmo::Program p = build();
    std::vector<double> stack;
    // Far more than the depth the program needs, so the stack need not grow while being timed.
    stack.reserve(64);
    std::vector<double> table = kTable;
    for (auto _ : state) {
        // Exposes the table to the optimizer as possibly changed, so the evaluation cannot be
        // moved out of the loop.
        benchmark::DoNotOptimize(table.data());
        benchmark::DoNotOptimize(p.eval(table, stack));
    }
    state.counters["instructions"] = static_cast<double>(p.instructions().size());
    // The rate is instructions times iterations over time, and inverting it gives seconds per
    // instruction: 1002 instructions in 2.004 microseconds show as 2 ns.
    state.counters["time_per_instruction"] = benchmark::Counter(
        static_cast<double>(p.instructions().size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProgramEval);

// k and m are filled before timing, since the program too holds its constants ready made.
void BM_HandWritten(benchmark::State& state) {
    std::array<double, kBlocks> k{}, m{};
    for (int i = 0; i < kBlocks; ++i) {
        k[i] = k_of(i);
        m[i] = m_of(i);
    }
    // Must come before the local vector named table, which hides the function.
    const velmo::PiecewiseTable pw = table();
    std::vector<double> table = kTable;
    const double expected = [&] {
        std::vector<double> stack;
        return build().eval(table, stack);
    }();
    // A mismatch, or a NaN on either side, skips the benchmark before anything is timed.
    if (hand_written(table.data(), k, m, pw) != expected) {
        state.SkipWithError("hand-written result differs from the program");
        return;
    }
    // Divides by the program's instruction count, so both benchmarks report time in the same unit.
    const double n = static_cast<double>(build().instructions().size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.data());
        benchmark::DoNotOptimize(hand_written(table.data(), k, m, pw));
    }
    state.counters["time_per_instruction"] = benchmark::Counter(
        n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandWritten);

}  // namespace

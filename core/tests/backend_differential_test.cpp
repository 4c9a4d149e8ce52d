// Random groups of programs through every evaluator: the stack evaluator
// (Program::eval) on a value table, the graph interpreter and the machine
// code generated from the same graph must give the same bits for every
// result. The programs mix every operator, repeat subtrees (so that merging
// and register reuse are exercised), and are evaluated at points full of
// NaN, infinities, signed zeros, huge and tiny values and knot hits.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expr/compiled_group.hpp"
#include "expr/graph.hpp"
#include "expr/program.hpp"
#include "random_programs.hpp"

namespace velmo {
namespace {

using testing::kNaN;
using testing::kSpecial;
using testing::kTables;
using testing::same_bits;
using testing::show;
using Generator = testing::RandomPrograms;

struct Point {
    std::vector<double> table;  // states, inputs, parameters, time
};

void check_group(const std::vector<Program>& programs, SlotLayout layout,
                 const std::vector<Point>& points, const std::string& label) {
    GraphBuilder interp_builder(layout), native_builder(layout);
    for (const Program& p : programs) {
        interp_builder.add(p);
        native_builder.add(p);
    }
    const CompiledGroup interp(interp_builder.finish(), Backend::Interpreter);
    const CompiledGroup native(native_builder.finish(), Backend::Native);
    ASSERT_FALSE(interp.native());
    ASSERT_EQ(NativeCode::available(), native.native()) << label;

    // Separate scratch for each: the graph interpreter leaves every node's
    // value in its slot, which must not stand in for a store the machine code
    // forgot. The machine code's is refilled with a marker before each run.
    std::vector<double> stack, scratch(interp.scratch_len() + 1), junk(native.scratch_len() + 1);
    std::vector<double> a(programs.size()), b(programs.size());
    for (const Point& pt : points) {
        const double* tab = pt.table.data();
        const EvalArgs args{tab, tab + layout.n_states, tab + layout.n_states + layout.n_inputs,
                            tab[layout.n_states + layout.n_inputs + layout.n_params]};
        interp.run(args, a.data(), scratch.data());
        std::fill(junk.begin(), junk.end(), -12345.678);
        native.run(args, b.data(), junk.data());
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const double want = programs[k].eval(pt.table, stack);
            ASSERT_TRUE(same_bits(want, a[k]))
                << label << " result " << k << ": interpreter " << show(a[k]) << ", program "
                << show(want);
            ASSERT_TRUE(same_bits(want, b[k]))
                << label << " result " << k << ": native " << show(b[k]) << ", program "
                << show(want);
        }
    }
}

std::vector<Point> random_points(std::mt19937_64& rng, std::size_t len, int count) {
    std::vector<Point> points;
    std::uniform_real_distribution<double> plain(-3.0, 3.0);
    for (int i = 0; i < count; ++i) {
        Point p;
        for (std::size_t s = 0; s < len; ++s) {
            p.table.push_back(rng() % 3 == 0 ? plain(rng) : kSpecial[rng() % std::size(kSpecial)]);
        }
        points.push_back(std::move(p));
    }
    return points;
}

struct GroupShape {
    const char* name;
    int groups;
    int programs;
    int depth;
    SlotLayout layout;
};

class Differential : public ::testing::TestWithParam<GroupShape> {};

TEST_P(Differential, EveryEvaluatorGivesTheSameBits) {
    const GroupShape& shape = GetParam();
    const std::uint64_t len = shape.layout.n_states + shape.layout.n_inputs +
                              shape.layout.n_params + 1;
    Generator gen{std::mt19937_64(20261217), len, {}};
    std::mt19937_64 point_rng(99);
    for (int g = 0; g < shape.groups; ++g) {
        gen.pool.clear();
        std::vector<Program> programs;
        for (int i = 0; i < shape.programs; ++i) programs.push_back(gen.program(shape.depth));
        check_group(programs, shape.layout, random_points(point_rng, len, 12),
                    std::string(shape.name) + " group " + std::to_string(g));
        if (HasFatalFailure()) return;
    }
}

// Small groups cover the operators one by one; wide and crowded ones keep
// far more values alive than there are registers, so they spill and reload;
// deep ones nest calls inside live values.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Differential,
    ::testing::Values(GroupShape{"single", 600, 1, 3, {2, 1, 1}},
                      GroupShape{"small", 200, 4, 4, {3, 1, 2}},
                      GroupShape{"wide", 20, 60, 5, {20, 4, 8}},
                      GroupShape{"deep", 30, 6, 9, {4, 2, 2}},
                      GroupShape{"crowded", 4, 250, 4, {6, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each operator alone on every pair of special values, with the operands
// read from the table, so that nothing is folded away.
TEST(DifferentialOperators, EveryOperatorOnEverySpecialPair) {
    const SlotLayout layout{3, 0, 0};
    std::vector<Program> programs;
    for (std::size_t i = 2; i < kOperatorCount; ++i) {
        const auto op = static_cast<OpCode>(i);
        std::vector<Instruction> ins;
        for (int k = 0; k < arity(op); ++k) ins.push_back(Instruction::ref(static_cast<std::uint64_t>(k)));
        ins.push_back(op == OpCode::Pw ? Instruction::pw(1) : Instruction::plain(op));
        programs.push_back(std::move(Program::from_parts(ins, kTables)).value());
    }
    std::vector<Point> points;
    for (double a : kSpecial)
        for (double b : kSpecial)
            for (double c : {0.0, -0.0, kNaN, 1.0}) points.push_back(Point{{c, a, b, 0.0}});
    for (double a : kSpecial)
        for (double b : kSpecial) points.push_back(Point{{a, b, a, 0.0}});
    check_group(programs, layout, points, "operators");
}

// Piecewise tables of every size the machine code handles inline (and one
// past it, which calls the C++ search), at every knot, on either side of it,
// between knots, outside the range and at the special values
// (random_programs.hpp). Each table is read alone, with other values live
// across it, and nested in itself.
TEST(DifferentialOperators, PiecewiseSearchAtAndBetweenEveryKnot) {
    const std::vector<PiecewiseTable> tables = testing::searched_tables();
    std::vector<Program> programs;
    for (const std::vector<Instruction>& ins : testing::searches_of(tables.size()))
        programs.push_back(std::move(Program::from_parts(ins, tables)).value());
    std::vector<Point> points;
    for (double x : testing::search_points(tables)) points.push_back(Point{{x, 1.5, -0.25, 0.0}});
    check_group(programs, SlotLayout{3, 0, 0}, points, "piecewise");
}

// A where that picks an operand of its own comparison, which machine code
// computes as one max or min instruction, on every triple of special values.
TEST(DifferentialOperators, ComparisonsThatPickTheirOwnOperands) {
    std::vector<Program> programs;
    for (const std::vector<Instruction>& ins : testing::comparisons_that_pick())
        programs.push_back(std::move(Program::from_parts(ins, kTables)).value());
    std::vector<Point> points;
    for (double a : kSpecial)
        for (double b : kSpecial)
            for (double c : {0.0, -0.0, kNaN, 1.0, -2.5}) points.push_back(Point{{a, b, c, 0.0}});
    check_group(programs, SlotLayout{3, 0, 0}, points, "picking comparisons");
}

}  // namespace
}  // namespace velmo

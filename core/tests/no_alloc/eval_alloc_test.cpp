// Evaluating an expression allocates nothing, whichever evaluator runs it and
// whichever operators it holds: the operators' functions take their operands
// (a piecewise table among them) where they lie.

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "expr/graph.hpp"
#include "expr/operators.hpp"
#include "expr/program.hpp"

namespace velmo {
namespace {

using velmo::testing::CountAllocations;

constexpr std::uint64_t kSlots = 4;

// The sum of every operator of the list, each applied to slots of the table.
Program every_operator() {
    std::vector<Instruction> ins{Instruction::ref(0)};
    std::uint64_t slot = 0;
    for (const OperatorInfo& info : kOperatorList) {
        if (info.emit == Emit::Leaf) continue;
        for (int k = 0; k < info.takes; ++k) ins.push_back(Instruction::ref(slot++ % kSlots));
        ins.push_back(info.table ? Instruction::pw(0) : Instruction::plain(info.op));
        ins.push_back(Instruction::plain(OpCode::Add));
    }
    PiecewiseTable table{{-1.0, 0.0, 2.0}, {{0.5, 1.0, -1.0}, {0.25, -2.0, 0.75}}};
    auto p = Program::from_parts(std::move(ins), {table});
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
}

TEST(EvaluationAllocation, EveryOperatorInEveryInterpreterAllocatesNothing) {
    const Program program = every_operator();
    GraphBuilder builder(SlotLayout{kSlots - 1, 0, 0});
    builder.add(program);
    const Graph graph = builder.finish();

    const std::vector<double> table{0.75, 1.5, 0.25, 0.5};  // states, then time
    std::vector<double> stack;
    std::vector<double> scratch(graph.nodes().size());
    double from_graph = 0.0;
    double from_program = program.eval(table, stack);  // sizes the stack
    std::size_t allocations = 0;
    {
        CountAllocations counter;
        from_program = program.eval(table, stack);
        graph.eval(EvalArgs{table.data(), nullptr, nullptr, table[kSlots - 1]}, &from_graph,
                   scratch.data());
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_FALSE(std::isnan(from_program));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(from_program), std::bit_cast<std::uint64_t>(from_graph));
}

}  // namespace
}  // namespace velmo

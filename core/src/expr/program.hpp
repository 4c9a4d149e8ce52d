#pragma once
// A compiled expression: a flat postfix instruction list run on a value stack
// against a caller-supplied value table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "expr/model_error.hpp"
#include "expr/operators.hpp"
#include "expr/piecewise.hpp"

namespace velmo {

struct Instruction {
    OpCode op = OpCode::Const;
    union {
        double value;         // Const
        std::uint64_t index;  // Ref: table slot; Pw: table index
    };

    Instruction() : value(0.0) {}
    static Instruction constant(double v);
    static Instruction ref(std::uint64_t slot);
    static Instruction pw(std::uint64_t table);
    static Instruction plain(OpCode op);  // operators without an operand
};

class Program {
public:
    // Validates the stack discipline of the list.
    static Result<Program, ModelError> from_parts(std::vector<Instruction> instructions,
                                                  std::vector<PiecewiseTable> tables);

    // Runs the program: the reference evaluator, one instruction at a time.
    // Models run their programs merged into graphs (graph.hpp); this loop is
    // the plain statement of what a program means, for tests and fuzzing.
    // The stack is scratch space owned by the caller and kept between calls
    // so that its capacity is reused; it is never shrunk.
    double eval(std::span<const double> table, std::vector<double>& stack) const;

    std::optional<std::uint64_t> max_slot() const { return max_slot_; }
    const std::vector<Instruction>& instructions() const { return instructions_; }
    const std::vector<PiecewiseTable>& tables() const { return tables_; }
    // The deepest the stack gets while the program runs.
    std::size_t max_depth() const { return max_depth_; }

private:
    std::optional<std::uint64_t> max_slot_;
    std::vector<Instruction> instructions_;
    std::vector<PiecewiseTable> tables_;
    std::size_t max_depth_ = 0;
};

}  // namespace velmo

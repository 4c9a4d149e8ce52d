#pragma once
// A compiled expression: a flat postfix instruction list run on a value stack
// against a caller-supplied value table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "expr/model_error.hpp"
#include "expr/operators.hpp"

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

struct PiecewiseTable {
    std::vector<double> knots;                 // strictly increasing, at least two
    std::vector<std::array<double, 3>> coefs;  // one (c0, c1, c2) per segment
};

namespace detail {
// The executable form of a program: the same arithmetic, in the same order,
// with the common leaf-operand patterns (a Ref or Const feeding an arithmetic
// operator) fused into one step, so that the evaluator dispatches about half
// as often. Built once by validation; never visible outside the evaluator.
struct Step {
    std::uint8_t code = 0;
    std::uint32_t slot = 0;  // first table slot of a fused step
    union {
        double k;             // constant operand
        std::uint64_t index;  // Ref slot, second slot of a fused step, Pw table
    };
    Step() : k(0.0) {}
};
}  // namespace detail

class Program {
public:
    // Validates the stack discipline of the list.
    static Result<Program, ModelError> from_parts(std::vector<Instruction> instructions,
                                                  std::vector<PiecewiseTable> tables);

    // Runs the program. The stack is scratch space owned by the caller and kept
    // between calls so that its capacity is reused; it is never shrunk.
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
    std::vector<detail::Step> steps_;
};

// The piecewise polynomial of one table at x (NaN for a NaN x).
double eval_piecewise(const PiecewiseTable& table, double x);

}  // namespace velmo

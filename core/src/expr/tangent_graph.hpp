#pragma once
// Exact derivatives of graphs, as graphs. Forward-mode differentiation walks
// a graph once and adds, beside every value, its tangent in each direction:
// the derivative of that value along the direction. The tangents are nodes of
// the same GraphBuilder as the values, so repeats merge, a tangent graph runs
// on the interpreter or as machine code like every other group, and no finite
// difference is ever taken.
//
// A tangent that is zero by construction (a value that does not depend on the
// direction: constants, inputs, time, the results of sign and gt) has no node
// at all; it counts as an exact zero, whatever the partial derivatives it
// would have met. Every other tangent is the closed form of the operator's
// derivative evaluated literally in IEEE arithmetic, so NaN and infinities
// pass through as they would by hand, with one exception: where a partial
// derivative is infinite or NaN at finite operands (sqrt and log at zero, pow
// at a zero base), a tangent that is zero at run time (a seed of zero, the
// branch of a max not taken) stays zero, as one zero by construction does,
// instead of making 0 * inf = NaN. Where an operator has a kink or a jump,
// the derivative is that of the branch the value took:
//
//   abs      sign(x): +1 above zero, -1 below, 0 at either zero, NaN at NaN
//   sign, gt 0 everywhere, also at the jump and at NaN
//   max(a,b) a's tangent where b <= a (ties included), otherwise b's, as the
//            value selects; a NaN operand selects b, as the value does
//   min(a,b) a's tangent where a <= b (ties included), otherwise b's
//   where    the tangent of the operand selected by the value's rule (a NaN
//            condition selects a); the condition has none
//   pw       the derivative polynomial of the segment the value used, so a
//            knot takes the segment that starts at it: c1 + 2 c2 (x - k[s]);
//            it is NaN at infinite and NaN x
//   pow(a,b) b * pow(a, b - 1) along a, pow(a, b) * log(a) along b, except
//            that pow(a, 0), which is 1 for every a, has slope 0 along a, and
//            a power that is zero has slope 0 along b (not 0 * -inf)
//   sqrt     0.5 / sqrt(x): +inf at +0 and -inf at -0 (sqrt(-0) is -0)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "expr/graph.hpp"

namespace velmo {

// A tangent that is zero by construction.
inline constexpr std::uint32_t kZeroTangent = 0xffffffffu;

// A value and its tangents as nodes: `tangents` points to one per direction,
// kZeroTangent where it is zero by construction.
struct DualNodes {
    std::uint32_t value = 0;
    const std::uint32_t* tangents = nullptr;
};

// The derivative rules of every operator, in one place: what a value and its
// tangents become under each operation, as nodes added to a builder.
class TangentRules {
public:
    TangentRules(GraphBuilder& builder, std::size_t directions);
    std::size_t directions() const { return k_; }

    // The value and the tangents (directions() of them) of `op` applied to
    // its arity(op) operands. Const takes no operand but `constant`; Ref
    // takes one, the leaf as the caller has it, and passes it on; Pw takes
    // its table.
    void apply(OpCode op, const DualNodes* operands, std::uint32_t& value, std::uint32_t* tangents,
               double constant = 0.0, const PiecewiseTable* table = nullptr);

private:
    // Partial derivatives that are infinite or NaN at finite operands (sqrt
    // and log at zero, pow at a zero base) meet tangents that are zero at run
    // time, not by construction: a branch not taken, a seed of zero. Those
    // stay zero, as they would by construction, instead of becoming NaN.
    static constexpr bool kSingular = true;

    static bool any(const std::uint32_t* tangents, std::size_t k);
    template <class Partial>
    void chain(const std::uint32_t* dx, std::uint32_t* d, Partial partial, bool singular = false);
    std::uint32_t scale(std::uint32_t p, std::uint32_t t);
    std::uint32_t scale_singular(std::uint32_t p, std::uint32_t t);
    std::uint32_t plus(std::uint32_t s, std::uint32_t t);
    std::uint32_t minus(std::uint32_t s, std::uint32_t t);
    std::uint32_t negate(std::uint32_t t);
    void pow(std::uint32_t a, std::uint32_t e, const std::uint32_t* da, const std::uint32_t* de,
             std::uint32_t& v, std::uint32_t* d);
    std::uint32_t not_greater(std::uint32_t x, std::uint32_t y);
    template <class Condition>
    void select(const std::uint32_t* first, const std::uint32_t* second, std::uint32_t* d,
                Condition condition);
    std::uint32_t or_zero(std::uint32_t t);

    GraphBuilder& b_;
    std::size_t k_;
    std::uint32_t one_;
};

// The nodes of every output of a differentiated graph: values[k] is output
// k's value, tangents[k * directions + j] its tangent in direction j
// (kZeroTangent where that is zero by construction).
struct TangentNodes {
    std::vector<std::uint32_t> values;
    std::vector<std::uint32_t> tangents;
};

// Supplies a Ref leaf of the source graph: its value's node in the target
// builder, and its tangent in each direction (kZeroTangent where none).
using TangentLeaf =
    std::function<void(const GraphNode& leaf, std::uint32_t& value, std::uint32_t* tangents)>;

// Adds the nodes of `source` and of their tangents in `directions` directions
// to `builder`, with every Ref leaf as `leaf` supplies it. What a caller
// building a larger graph (a whole step) uses; tangent_graph below is the
// common case.
TangentNodes differentiate_into(GraphBuilder& builder, const Graph& source, std::size_t directions,
                                const TangentLeaf& leaf);

// One direction of differentiation: how fast the states and parameters move
// along it. Inputs and time never move.
struct Direction {
    // The states' tangents are read from the seed block (below); otherwise
    // they are zero, apart from `state`.
    bool seeded = true;
    // This parameter moves with unit speed; the others stand still.
    std::optional<std::uint64_t> param;
    // This state moves with unit speed on top of its seed (a Jacobian column).
    std::optional<std::uint64_t> state;
};

// The graph of `source`'s values and their tangents. With k directions and n
// states it reads
//   x[i]             state i, for i < n, as the source graph does,
//   x[n + i*k + j]   the tangent of state i in direction j (the seed matrix S,
//                    n x k, row-major), read only for seeded directions,
// and u, p, t as the source graph does. Its results are the m values of the
// source's outputs, then their tangents, m x k row-major: result m + r*k + j
// is the derivative of output r in direction j. For a right-hand side, with
// every direction seeded and direction j moving parameter j, that block is
// J_x S + J_p; with unseeded unit-state directions it is the Jacobian.
// Tangents that are zero by construction are +0.0.
Graph tangent_graph(const Graph& source, std::uint64_t n_states,
                    std::span<const Direction> directions);

// The table whose polynomials are the derivatives of `table`'s, on the same
// knots, so that the segment search of pw picks the same segment for both.
PiecewiseTable derivative_table(const PiecewiseTable& table);

}  // namespace velmo

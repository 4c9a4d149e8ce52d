#pragma once
// A scalar that records itself together with its derivatives: a Tangent is
// the graph node of a value and the nodes of its tangents in the directions
// of the innermost TangentScope. Running a generic step on Tangent values
// writes the step's own operations for the values (the nodes Traced would
// record, so the same bits) and, beside them, their derivatives by the rules
// of expr/tangent_graph.hpp: the derivative of exactly what the step
// computes.
//
// Constants (S err = 0.0 in generic code) have no tangents. Comparisons and
// selections follow the rules of gt and where: the derivative of the branch
// taken.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "expr/graph.hpp"
#include "expr/tangent_graph.hpp"

namespace velmo {

class Tangent {
public:
    Tangent() = default;
    Tangent(double value);  // NOLINT: a constant, like any double in generic code
    Tangent(std::uint32_t value, std::vector<std::uint32_t> tangents)
        : value_(value), tangents_(std::move(tangents)) {}

    std::uint32_t value() const { return value_; }
    // The node of the tangent in direction j, or kZeroTangent.
    std::uint32_t tangent(std::size_t j) const {
        return tangents_.empty() ? kZeroTangent : tangents_[j];
    }
    // One node per direction, or empty when every tangent is zero.
    const std::vector<std::uint32_t>& tangents() const { return tangents_; }

private:
    std::uint32_t value_ = 0;
    std::vector<std::uint32_t> tangents_;
};

// Makes `builder` the target of Tangent operations on this thread while it
// lives, with `directions` directions.
class TangentScope {
public:
    TangentScope(GraphBuilder& builder, std::size_t directions);
    ~TangentScope();
    TangentScope(const TangentScope&) = delete;
    TangentScope& operator=(const TangentScope&) = delete;

    static TangentScope& current();
    GraphBuilder& builder() { return builder_; }
    TangentRules& rules() { return rules_; }
    std::size_t directions() const { return rules_.directions(); }
    // directions() zero tangents, for operands that have none.
    const std::uint32_t* zeros() const { return zeros_.data(); }

private:
    GraphBuilder& builder_;
    TangentRules rules_;
    std::vector<std::uint32_t> zeros_;
    TangentScope* previous_;
};

// op on Tangent operands by the derivative rules; table: for Pw.
Tangent tangent_op(OpCode op, const Tangent& a, const Tangent& b = Tangent(),
                   const Tangent& c = Tangent(), const PiecewiseTable* table = nullptr);

inline Tangent operator+(const Tangent& a, const Tangent& b) { return tangent_op(OpCode::Add, a, b); }
inline Tangent operator-(const Tangent& a, const Tangent& b) { return tangent_op(OpCode::Sub, a, b); }
inline Tangent operator*(const Tangent& a, const Tangent& b) { return tangent_op(OpCode::Mul, a, b); }
inline Tangent operator/(const Tangent& a, const Tangent& b) { return tangent_op(OpCode::Div, a, b); }
inline Tangent operator+(const Tangent& a, double b) { return a + Tangent(b); }
inline Tangent operator-(const Tangent& a, double b) { return a - Tangent(b); }
inline Tangent operator*(const Tangent& a, double b) { return a * Tangent(b); }
inline Tangent operator/(const Tangent& a, double b) { return a / Tangent(b); }
inline Tangent operator+(double a, const Tangent& b) { return Tangent(a) + b; }
inline Tangent operator-(double a, const Tangent& b) { return Tangent(a) - b; }
inline Tangent operator*(double a, const Tangent& b) { return Tangent(a) * b; }
inline Tangent operator/(double a, const Tangent& b) { return Tangent(a) / b; }

inline Tangent abs_of(const Tangent& x) { return tangent_op(OpCode::Abs, x); }
inline Tangent greater(const Tangent& a, const Tangent& b) { return tangent_op(OpCode::Gt, a, b); }
inline Tangent select(const Tangent& c, const Tangent& a, const Tangent& b) {
    return tangent_op(OpCode::Where, c, a, b);
}
// As Traced's is_nan: NaN for NaN, +0.0 for anything else.
inline Tangent is_nan(const Tangent& x) {
    const Tangent zero(0.0);
    return tangent_op(OpCode::Min, zero, tangent_op(OpCode::Max, zero, x));
}

// The right-hand side as the generic steps call it on Tangent values: the
// graph `rhs` differentiated at every call, its states from the caller, its
// inputs from the step's input vectors (inputs(i) selects vector i), time
// from the caller, and parameter i moving along every direction j whose
// param is i.
struct TangentRhs {
    const Graph& rhs;
    std::uint64_t n_inputs;
    std::span<const Direction> directions;
    std::uint64_t inputs_at = 0;
    std::size_t evaluations = 0;

    void inputs(int i) { inputs_at = static_cast<std::uint64_t>(i) * n_inputs; }
    void operator()(const Tangent* y, const Tangent& tau, Tangent* out);
};

}  // namespace velmo

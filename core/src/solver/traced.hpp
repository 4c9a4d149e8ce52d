#pragma once
// A scalar whose arithmetic records itself: every operation on Traced values
// adds a node to the graph being traced (GraphBuilder merges repeats, so a
// value computed twice is still one node). Running a generic step on Traced
// values thus writes the very operations the double instantiation performs,
// operand for operand, into the graph that becomes its machine code.
//
// The builder is the one of the innermost TraceScope on this thread, so that
// constants (S err = 0.0 in generic code) need no context.

#include <cstdint>
#include <functional>
#include <vector>

#include "expr/graph.hpp"

namespace velmo {

class Traced {
public:
    Traced() = default;
    Traced(double value);  // NOLINT: a constant, like any double in generic code
    static Traced node(std::uint32_t id) {
        Traced v;
        v.id_ = id;
        return v;
    }
    std::uint32_t id() const { return id_; }

private:
    std::uint32_t id_ = 0;
};

// Makes `builder` the target of Traced operations on this thread while it lives.
class TraceScope {
public:
    explicit TraceScope(GraphBuilder& builder);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

    static GraphBuilder& builder();

private:
    GraphBuilder* previous_;
};

Traced trace_op(OpCode op, Traced a, Traced b = Traced::node(0), Traced c = Traced::node(0));

inline Traced operator+(Traced a, Traced b) { return trace_op(OpCode::Add, a, b); }
inline Traced operator-(Traced a, Traced b) { return trace_op(OpCode::Sub, a, b); }
inline Traced operator*(Traced a, Traced b) { return trace_op(OpCode::Mul, a, b); }
inline Traced operator/(Traced a, Traced b) { return trace_op(OpCode::Div, a, b); }
inline Traced operator+(Traced a, double b) { return a + Traced(b); }
inline Traced operator-(Traced a, double b) { return a - Traced(b); }
inline Traced operator*(Traced a, double b) { return a * Traced(b); }
inline Traced operator/(Traced a, double b) { return a / Traced(b); }
inline Traced operator+(double a, Traced b) { return Traced(a) + b; }
inline Traced operator-(double a, Traced b) { return Traced(a) - b; }
inline Traced operator*(double a, Traced b) { return Traced(a) * b; }
inline Traced operator/(double a, Traced b) { return Traced(a) / b; }

// Conditions are values: non-zero (NaN included) is true, as where reads them.
inline Traced abs_of(Traced x) { return trace_op(OpCode::Abs, x); }
inline Traced greater(Traced a, Traced b) { return trace_op(OpCode::Gt, a, b); }
inline Traced select(Traced c, Traced a, Traced b) { return trace_op(OpCode::Where, c, a, b); }
// Where reads any non-zero value, NaN included, as true.
inline Traced nonzero(Traced x) { return x; }
// Of two conditions made by greater (1 or 0): one multiplication.
inline Traced both(Traced a, Traced b) { return a * b; }
inline bool any_lane(Traced) { return true; }
inline bool all_lanes(Traced) { return false; }
// For finite a and b (row indices): their difference is non-zero exactly
// when they differ.
inline Traced differs(Traced a, Traced b) { return a - b; }
// NaN for NaN, +0.0 for anything else (infinities included): max(0, x) keeps
// a NaN x (its comparison fails) and maps every number to 0 or more, which
// min(0, .) then maps to 0, again keeping the NaN.
inline Traced is_nan(Traced x) {
    const Traced zero(0.0);
    return trace_op(OpCode::Min, zero, trace_op(OpCode::Max, zero, x));
}

// The nodes of `graph` with its states, inputs and time replaced by x, u
// and t (parameters stay the graph's). Writes the value of every result of
// the graph to out. u(j) gives input j; it is only asked for the inputs the
// graph reads (a model may have millions it never reads).
void inline_graph(const Graph& graph, const Traced* x, const std::function<Traced(std::uint64_t)>& u,
                  Traced t, Traced* out);

// The value read from u[index] of the traced code's arguments.
Traced input_ref(std::uint64_t index);

}  // namespace velmo

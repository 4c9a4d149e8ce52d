#pragma once
// A whole explicit step as one graph: the right-hand side's graph repeated
// for every stage, with the stage states, times and the final combination
// as nodes in between. Compiled to machine code, a step of a small model is
// then one call that keeps its values in registers, instead of a call per
// stage that passes states and derivatives through memory.
//
// The nodes are the operations of the steppers in solver/explicit_stages.hpp,
// operand for operand, so the step gives their bits.

#include <cstddef>
#include <cstdint>

#include "expr/graph.hpp"

namespace velmo {

// Rk45Attempt: one attempt of the adaptive Dormand-Prince step, whose
// acceptance and step control stay with the caller.
enum class ExplicitStep : std::uint8_t { Euler, Rk4, Rk45Attempt };

// The graph of one step of `method` over the model's right-hand side `rhs`.
// It reads the states as x, the step's start time as t, the parameters as p,
// and from u: the inputs of every stage, n_inputs values each (euler: the
// start of the interval; rk4: its start, middle and end; rk45: each of the
// seven stages), and last the step size (step_inputs_len values in all).
// Its results are the new states; for rk45 the candidate states, then the
// numerators of their error estimates.
Graph explicit_step_graph(const Graph& rhs, const SlotLayout& layout, ExplicitStep method);

std::size_t step_inputs_len(std::size_t n_inputs, ExplicitStep method);

}  // namespace velmo

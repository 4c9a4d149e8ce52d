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

enum class ExplicitStep : std::uint8_t { Euler, Rk4 };

// The graph of one step of `method` over the model's right-hand side `rhs`.
// It reads the states as x, the step's start time as t, the parameters as p,
// and from u: the inputs at the start of the interval (n_inputs values),
// for rk4 then those of its middle and of its end, and last the step size
// dt (step_inputs_len values in all). Its results are the new states.
Graph explicit_step_graph(const Graph& rhs, const SlotLayout& layout, ExplicitStep method);

std::size_t step_inputs_len(std::size_t n_inputs, ExplicitStep method);

}  // namespace velmo

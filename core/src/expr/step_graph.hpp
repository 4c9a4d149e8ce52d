#pragma once
// A whole step, or the fixed opening of one, as one graph: the right-hand
// side's graph repeated for every evaluation, with the stage states, times
// and combinations as nodes in between. Compiled to machine code, a step of
// a small model is then one call that keeps its values in registers, instead
// of a call per evaluation that passes states and derivatives through memory.
//
// The nodes are the operations of the steppers (solver/explicit_stages.hpp,
// solver/rk45.cpp, solver/midpoint_step.cpp), operand for operand, so the
// graphs give their bits.

#include <cstddef>
#include <cstdint>

#include "expr/graph.hpp"

namespace velmo {

// Rk45Attempt: one attempt of the adaptive Dormand-Prince step, whose
// acceptance and step control stay with the caller.
// MidpointOpening: what every implicit midpoint attempt computes before its
// first convergence test, and the Jacobian its first Newton iteration needs.
enum class StepKind : std::uint8_t { Euler, Rk4, Rk45Attempt, MidpointOpening };

// The graph of `method` over the model's right-hand side `rhs`. It reads the
// states as x, the step's start time as t, the parameters as p, and from u:
// the inputs of every stage, n_inputs values each (euler: the start of the
// interval; rk4: its start, middle and end; rk45: each of the seven stages;
// midpoint: the middle), and last the step size (step_inputs_len values in
// all). Its results:
//   euler, rk4: the new states;
//   rk45: the candidate states, then the numerators of their error estimates;
//   midpoint: the predicted states xn, the midpoint states xm, the derivative
//     fm at xm, the residual r, then the n x n Jacobian at xm (row-major): the
//     analytic one from `jacobian` (the Jacobian group's graph) when given,
//     forward differences from fm otherwise.
Graph step_graph(const Graph& rhs, const SlotLayout& layout, StepKind method,
                 const Graph* jacobian = nullptr);

std::size_t step_inputs_len(std::size_t n_inputs, StepKind method);

}  // namespace velmo

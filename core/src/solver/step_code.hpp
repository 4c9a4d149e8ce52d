#pragma once
// How a method's whole step in machine code (step_tracing.cpp) is called.
//
// Each method has one piece of code per source of the inputs
// (InputSource), which computes the inputs of its stages itself, with the
// drivers' operations (interval_inputs.hpp): none read for absent inputs
// (they are zeros), row k of the interval when held, rows k and k + 1
// interpolated at each stage's fraction when interpolated.
//
// Arguments: the states as x, the step's start time as t, the parameters as
// p, and in u first the rows of the interval (IntervalInputs::rows_of_interval),
// then the method's scalars:
//   euler, rk4, midpoint: the step size;
//   rk45: the step size, rtol, atol, the interval's start t0 and its length.
// Results:
//   euler, rk4: the new state;
//   rk45: the candidate state, then the error norm;
//   midpoint: the predicted state xn, the midpoint state xm, the derivative
//     fm at xm, the residual r, then the n x n Jacobian at xm (row-major):
//     the analytic one when the document has one (still to be checked for
//     finiteness), forward differences from fm otherwise.
//
// The midpoint rule has two more pieces per source, for its Newton
// iterations (MidpointMethod::kFreshIteration and kKeptIteration). They read
// after the rows the step size and then a block laid out as their own
// results: xn, xm, fm, r, an n x n matrix, res, scale, a flag and the n pivot
// rows (the opening's results are the start of it), so that a driver passes
// one piece's results to the next as they are. The fresh iteration reads the
// Jacobian as the matrix, the kept one the factors and pivots of an earlier
// fresh iteration. Both return the block after one iteration
// (MidpointMethod::factor for the fresh one, then MidpointMethod::iterate):
// the new xn, xm, fm and r, the factors, the convergence quantities res and
// scale, the flag 1 where the factors are regular (0 singular), the pivots.
//
// One run also has the opening and the first iteration with fresh factors
// in one piece (MidpointMethod::kFirstIteration; nearly every attempt takes
// that iteration): it reads what the opening reads and returns the block
// after the first iteration, then what tells a driver whether that
// iteration was the one to take: the convergence quantities res and scale
// of the opening's residual, and 0 where the analytic Jacobian is finite
// everywhere (NaN otherwise; 0 without one) (midpoint_first_len).

#include <cstddef>

#include "model/model.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/method_dispatch.hpp"

namespace velmo {

inline constexpr std::size_t kInputSources = 3;

// The midpoint block: what the iteration pieces read and write.
constexpr std::size_t midpoint_block_len(std::size_t n) { return 4 * n + n * n + 3 + n; }
// Where res, scale, the regularity flag and the pivots sit in the block.
constexpr std::size_t midpoint_block_res(std::size_t n) { return 4 * n + n * n; }
constexpr std::size_t midpoint_block_pivots(std::size_t n) { return 4 * n + n * n + 3; }
// The results of the opening with the first iteration: the block, then
// res and scale of the opening and the Jacobian's finiteness.
constexpr std::size_t midpoint_first_len(std::size_t n) { return midpoint_block_len(n) + 3; }

// The midpoint opening and iterations hold n x n matrices: machine code only
// for a few states.
inline constexpr std::size_t kMaxMidpointPieceStates = 8;

template <class M>
constexpr std::size_t step_scalars() {
    if constexpr (requires { M::kStepScalars; }) {
        return M::kStepScalars;
    } else {
        return 1;  // the step size
    }
}

// How many input rows the code of a source reads.
constexpr std::size_t rows_read(InputSource source) {
    return source == InputSource::Absent ? 0 : source == InputSource::Held ? 1 : 2;
}

// Where the scalars start in u.
inline std::size_t step_scalars_at(InputSource source, std::size_t n_inputs) {
    return rows_read(source) * n_inputs;
}

// The length of u, for the source that needs most.
template <class M>
std::size_t step_inputs_len(std::size_t n_inputs) {
    return step_scalars_at(InputSource::Interpolated, n_inputs) + step_scalars<M>();
}

// How many pieces of code a method's step has (per source of inputs).
template <class M>
constexpr std::size_t step_pieces() {
    if constexpr (requires { M::kPieces; }) {
        return M::kPieces;
    } else {
        return 1;
    }
}
// How many of them, the first ones, run in lockstep too.
template <class M>
constexpr std::size_t lane_step_pieces() {
    if constexpr (requires { M::kLanePieces; }) {
        return M::kLanePieces;
    } else {
        return step_pieces<M>();
    }
}

#define VELMO_COUNT_SOLVER_METHOD(...) +1
inline constexpr std::size_t kMethodCount = 0 VELMO_SOLVER_METHODS(VELMO_COUNT_SOLVER_METHOD);
#undef VELMO_COUNT_SOLVER_METHOD

// The slot of piece `piece` of method M for inputs from `source` among the
// model's step code (Model::step_code, whole_step_graph).
template <class M>
constexpr std::size_t step_slot(InputSource source, std::size_t piece = 0) {
    return (piece * kMethodCount + static_cast<std::size_t>(MethodEntry<M>::kMethod)) *
               kInputSources +
           static_cast<std::size_t>(source);
}

// The model's machine code for piece `piece` of method M's step, or null;
// made on its first use, which also makes ws's scratch large enough to run
// it.
template <class M>
const CompiledGroup* step_code(const Model& model, InputSource source, EvalWorkspace& ws,
                               std::size_t piece = 0) {
    return model.step_code(step_slot<M>(source, piece), ws);
}

}  // namespace velmo

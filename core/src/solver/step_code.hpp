#pragma once
// How a method's whole step in machine code (step_tracing.cpp) is called.
//
// Arguments: the states as x, the step's start time as t, the parameters as
// p, and in u first the step's input vectors (n_inputs values each, in the
// order the step selects them), then its scalars:
//   euler, rk4, midpoint: the step size;
//   rk45: the step size, rtol, atol.
// Results:
//   euler, rk4: the new state;
//   rk45: the candidate state, then the error norm;
//   midpoint: the predicted state xn, the midpoint state xm, the derivative
//     fm at xm, the residual r, then the n x n Jacobian at xm (row-major):
//     the analytic one when the document has one (still to be checked for
//     finiteness), forward differences from fm otherwise.

#include <cstddef>
#include <iterator>

#include "model/model.hpp"
#include "solver/method_dispatch.hpp"

namespace velmo {

template <class M>
constexpr std::size_t input_vectors() {
    if constexpr (requires { M::kInputVectors; }) {
        return M::kInputVectors;
    } else {
        return std::size(M::kInputAt);
    }
}

template <class M>
constexpr std::size_t step_scalars() {
    if constexpr (requires { M::kStepScalars; }) {
        return M::kStepScalars;
    } else {
        return 1;  // the step size
    }
}

// Where the scalars start in u.
template <class M>
std::size_t step_scalars_at(std::size_t n_inputs) {
    return input_vectors<M>() * n_inputs;
}

template <class M>
std::size_t step_inputs_len(std::size_t n_inputs) {
    return step_scalars_at<M>(n_inputs) + step_scalars<M>();
}

// The model's machine code for the whole step of method M, or null.
template <class M>
const CompiledGroup* step_code(const Model& model) {
    return model.step_code(static_cast<std::size_t>(MethodEntry<M>::kMethod));
}

}  // namespace velmo

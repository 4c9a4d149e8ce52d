#pragma once
// The model's derivative as the generic steps call it on doubles: inputs(i)
// fills the input vector with the inputs at fraction theta(i) of the
// interval (from the caller's input callable), and every evaluation after it
// sees them.

#include <span>

#include "model/model.hpp"

namespace velmo {

template <class Input, class Theta>
struct ModelRhs {
    const Model& model;
    EvalWorkspace& eval;
    const Input& input;
    Theta theta;
    std::span<double> u;

    void inputs(int i) const { input(theta(i), u); }
    void operator()(const double* y, double tau, double* out) const {
        model.rhs_at(eval, y, u.data(), tau, out);
    }
};

// The fractions of a method that takes its inputs at fixed points of the
// interval (M::kInputAt).
template <class M>
struct FixedFractions {
    double operator()(int i) const { return M::kInputAt[i]; }
};

template <class Input, class Theta>
ModelRhs<Input, Theta> model_rhs(const Model& model, EvalWorkspace& eval, const Input& input,
                                 Theta theta, std::span<double> u) {
    return {model, eval, input, theta, u};
}

}  // namespace velmo

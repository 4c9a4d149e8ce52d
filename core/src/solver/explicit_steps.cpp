// The stage loops stay scalar: a vector load of two derivatives that were
// just stored one by one cannot be forwarded from the stores and stalls,
// which costs small models more than the vector arithmetic saves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize")
#endif

#include <cstddef>

#include "solver/interval_inputs.hpp"
#include "solver/small_dim.hpp"
#include "solver/steps.hpp"

namespace velmo {

namespace {

template <class Input, class Dim>
void euler(const Model& model, std::span<double> state, double t, double dt, const Input& input,
           SolverWorkspace& ws, Dim n) {
    double* x = state.data();
    const double* k1 = ws.k1.data();

    const double* u = ws.u.data();
    input(0.0, ws.u);
    model.rhs_at(ws.eval, x, u, t, ws.k1.data());
    ws.stats.rhs_evals += 1;

    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + dt * k1[i];
}

template <class Input, class Dim>
void rk4(const Model& model, std::span<double> state, double t, double dt, const Input& input,
         SolverWorkspace& ws, Dim n) {
    double* x = state.data();
    double* y = ws.y.data();
    const double* k1 = ws.k1.data();
    const double* k2 = ws.k2.data();
    const double* k3 = ws.k3.data();
    const double* k4 = ws.k4.data();
    const double half = 0.5 * dt;

    const double* u = ws.u.data();
    input(0.0, ws.u);
    model.rhs_at(ws.eval, x, u, t, ws.k1.data());

    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + half * k1[i];
    input(0.5, ws.u);
    model.rhs_at(ws.eval, y, u, t + half, ws.k2.data());

    // The third stage deliberately reuses the second stage's inputs.
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + half * k2[i];
    model.rhs_at(ws.eval, y, u, t + half, ws.k3.data());

    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + dt * k3[i];
    input(1.0, ws.u);
    model.rhs_at(ws.eval, y, u, t + dt, ws.k4.data());

    ws.stats.rhs_evals += 4;

    // The summation order is fixed so that every build produces the same bits.
    const double w = dt / 6.0;
    for (std::size_t i = 0; i < n; ++i) {
        double s = k1[i] + 2.0 * k2[i];
        s = s + 2.0 * k3[i];
        s = s + k4[i];
        x[i] = x[i] + w * s;
    }
}

}  // namespace

void euler_step(const Model& model, std::span<double> state, double t, double dt,
                const InputFn& input, SolverWorkspace& ws) {
    with_small_dim(static_cast<std::size_t>(model.n_states()),
                   [&](auto n) { euler(model, state, t, dt, input, ws, n); });
}

void euler_step(const Model& model, std::span<double> state, double t, double dt,
                const IntervalInputs& input, SolverWorkspace& ws) {
    with_small_dim(static_cast<std::size_t>(model.n_states()),
                   [&](auto n) { euler(model, state, t, dt, input, ws, n); });
}

void rk4_step(const Model& model, std::span<double> state, double t, double dt,
              const InputFn& input, SolverWorkspace& ws) {
    with_small_dim(static_cast<std::size_t>(model.n_states()),
                   [&](auto n) { rk4(model, state, t, dt, input, ws, n); });
}

void rk4_step(const Model& model, std::span<double> state, double t, double dt,
              const IntervalInputs& input, SolverWorkspace& ws) {
    with_small_dim(static_cast<std::size_t>(model.n_states()),
                   [&](auto n) { rk4(model, state, t, dt, input, ws, n); });
}

}  // namespace velmo

#pragma once
// The bodies of the explicit steps, for any input callable and any dimension
// (std::size_t, or a compile-time constant for small models). The simulation
// driver inlines them into its loop; explicit_steps.cpp instantiates them for
// everyone else. Same operations, same order, same bits either way.
//
// Include only from files that keep the stage loops scalar (see
// explicit_steps.cpp for why).

#include <cstddef>
#include <span>

#include "model/model.hpp"
#include "solver/solver_types.hpp"

namespace velmo::step_detail {

template <class Input, class Dim>
inline void euler(const Model& model, std::span<double> state, double t, double dt, const Input& input,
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
inline void rk4(const Model& model, std::span<double> state, double t, double dt, const Input& input,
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

}  // namespace velmo::step_detail

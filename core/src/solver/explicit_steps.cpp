#include <cstddef>

#include "solver/steps.hpp"

namespace velmo {

void euler_step(const Model& model, std::span<double> state, double t, double dt,
                const InputFn& input, SolverWorkspace& ws) {
    const std::size_t n = static_cast<std::size_t>(model.n_states());
    double* x = state.data();
    const double* k1 = ws.k1.data();

    input(0.0, ws.u);
    model.load_table(ws.eval, state, ws.u, t);
    model.rhs_into(ws.eval, ws.k1);
    ws.stats.rhs_evals += 1;

    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + dt * k1[i];
}

void rk4_step(const Model& model, std::span<double> state, double t, double dt,
              const InputFn& input, SolverWorkspace& ws) {
    const std::size_t n = static_cast<std::size_t>(model.n_states());
    double* x = state.data();
    double* y = ws.y.data();
    const double* k1 = ws.k1.data();
    const double* k2 = ws.k2.data();
    const double* k3 = ws.k3.data();
    const double* k4 = ws.k4.data();
    const double half = 0.5 * dt;

    input(0.0, ws.u);
    model.load_table(ws.eval, state, ws.u, t);
    model.rhs_into(ws.eval, ws.k1);

    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + half * k1[i];
    input(0.5, ws.u);
    model.load_table(ws.eval, ws.y, ws.u, t + half);
    model.rhs_into(ws.eval, ws.k2);

    // The third stage deliberately reuses the second stage's inputs.
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + half * k2[i];
    model.load_table(ws.eval, ws.y, ws.u, t + half);
    model.rhs_into(ws.eval, ws.k3);

    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + dt * k3[i];
    input(1.0, ws.u);
    model.load_table(ws.eval, ws.y, ws.u, t + dt);
    model.rhs_into(ws.eval, ws.k4);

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

}  // namespace velmo

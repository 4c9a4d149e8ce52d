// Evaluation of a loaded model at one point. Nothing here fails: NaN and
// infinity pass through as values and the integrators test for them.

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/model.hpp"

namespace velmo {

namespace {

void run_into(const std::vector<Program>& programs, EvalWorkspace& ws, std::span<double> out) {
    const std::span<const double> table(ws.table);
    for (std::size_t i = 0; i < programs.size(); ++i) out[i] = programs[i].eval(table, ws.stack);
}

}  // namespace

EvalWorkspace Model::new_workspace() const {
    EvalWorkspace ws;
    ws.table.assign(static_cast<std::size_t>(table_len()), 0.0);
    ws.stack.reserve(64);
    return ws;
}

void Model::load_table(EvalWorkspace& ws, std::span<const double> x, std::span<const double> u,
                       double t) const {
    // Called at every stage of every step with a handful of values: plain
    // loops, which the compiler keeps inline, beat three calls to memmove.
    double* out = ws.table.data();
    const std::size_t ns = n_states_, ni = n_inputs_, np = param_values_.size();
    const double* xs = x.data();
    for (std::size_t i = 0; i < ns; ++i) out[i] = xs[i];
    out += ns;
    if (ni > 0) {
        const double* us = u.data();
        for (std::size_t i = 0; i < ni; ++i) out[i] = us[i];
        out += ni;
    }
    const double* ps = param_values_.data();
    for (std::size_t i = 0; i < np; ++i) out[i] = ps[i];
    out[np] = t;
}

// Energy and gradient are functions of the state alone: inputs and time read 0.
static void load_state_only(const Model& m, EvalWorkspace& ws, std::span<const double> x) {
    double* out = std::copy_n(x.data(), m.n_states(), ws.table.data());
    out = std::fill_n(out, m.n_inputs(), 0.0);
    out = std::copy(m.param_values().begin(), m.param_values().end(), out);
    *out = 0.0;
}

void Model::rhs_into(EvalWorkspace& ws, std::span<double> out) const { run_into(rhs_, ws, out); }

void Model::outputs_into(EvalWorkspace& ws, std::span<double> out) const {
    run_into(outputs_, ws, out);
}

std::vector<double> Model::rhs(std::span<const double> x, std::span<const double> u,
                               double t) const {
    EvalWorkspace ws = new_workspace();
    load_table(ws, x, u, t);
    std::vector<double> out(n_states_, 0.0);
    rhs_into(ws, out);
    return out;
}

void Model::jacobian_into(std::span<const double> x, std::span<const double> u, double t,
                          std::span<double> out, EvalWorkspace& ws) const {
    const std::size_t n = n_states_;
    if (jacobian_) {
        load_table(ws, x, u, t);
        const std::span<const double> table(ws.table);
        bool finite = true;
        // Every entry is evaluated even after a non-finite one.
        for (std::size_t k = 0; k < n * n; ++k) {
            out[k] = (*jacobian_)[k].eval(table, ws.stack);
            finite = finite && std::isfinite(out[k]);
        }
        if (finite) return;
    }
    // Forward differences. The divisor is h as computed, not the represented
    // difference (x[i] + h) - x[i].
    std::vector<double> f0(n), f1(n), xp(x.begin(), x.begin() + n);
    load_table(ws, x, u, t);
    rhs_into(ws, f0);
    for (std::size_t i = 0; i < n; ++i) {
        const double h = (std::fabs(x[i]) + 1.0) * 1e-7;
        xp[i] = x[i] + h;
        load_table(ws, xp, u, t);
        rhs_into(ws, f1);
        xp[i] = x[i];
        for (std::size_t j = 0; j < n; ++j) out[j * n + i] = (f1[j] - f0[j]) / h;
    }
}

std::vector<double> Model::jacobian(std::span<const double> x, std::span<const double> u,
                                    double t) const {
    EvalWorkspace ws = new_workspace();
    std::vector<double> out(n_states_ * n_states_, 0.0);
    jacobian_into(x, u, t, out, ws);
    return out;
}

double Model::energy(std::span<const double> x, EvalWorkspace& ws) const {
    load_state_only(*this, ws, x);
    return energy_.eval(ws.table, ws.stack);
}

std::vector<double> Model::grad_h(std::span<const double> x, EvalWorkspace& ws) const {
    load_state_only(*this, ws, x);
    std::vector<double> out(grad_h_.size(), 0.0);
    run_into(grad_h_, ws, out);
    return out;
}

std::vector<double> Model::outputs(std::span<const double> x, std::span<const double> u,
                                   double t) const {
    EvalWorkspace ws = new_workspace();
    load_table(ws, x, u, t);
    std::vector<double> out(outputs_.size(), 0.0);
    run_into(outputs_, ws, out);
    return out;
}

std::vector<double> Model::port_outputs(std::span<const double> x, std::span<const double> u,
                                        double t) const {
    EvalWorkspace ws = new_workspace();
    load_table(ws, x, u, t);
    std::vector<double> out(port_outputs_.size(), 0.0);
    run_into(port_outputs_, ws, out);
    return out;
}

double Model::supplied_power(std::span<const double> x, std::span<const double> u, double t,
                             EvalWorkspace& ws) const {
    load_table(ws, x, u, t);
    const std::span<const double> table(ws.table);
    double sum = 0.0;
    for (std::size_t i = 0; i < port_outputs_.size(); ++i) {
        const double y = port_outputs_[i].eval(table, ws.stack);
        const double v = port_values_[i].eval(table, ws.stack);
        sum += v * y;
    }
    return sum;
}

}  // namespace velmo

// Evaluation of a loaded model at one point. Nothing here fails: NaN and
// infinity pass through as values and the integrators test for them.
//
// Every group runs on its merged graph (machine code or the interpreter),
// reading states, inputs, parameters and time where they are.

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "model/difference_jacobian.hpp"
#include "model/model.hpp"

namespace velmo {

// Each evaluation packs pointers to the state, inputs and parameters, plus the time, into an
// EvalArgs and runs one compiled group on it, with ws.values as scratch. Functions that take a
// workspace let a caller reuse one across calls; the others build their own through new_workspace.
// Evaluations write into the workspace, so two threads must not use the same one at once.
// Jacobians come from the document's programs where these give finite numbers, otherwise from
// differences of the right-hand side.
Backend Model::backend() const {
    const ModelCode& c = *code_;
    for (CompiledGroup ModelCode::*g : kFunctionGroups) {
        // One interpreted group is enough to report the whole model as interpreted.
        if (!(c.*g).native()) return Backend::Interpreter;
    }
    return Backend::Native;
}

const CompiledGroup& Model::make_step_code(std::size_t slot) const {
    const ModelCode& c = *code_;
    // An empty group stands for "no step code for this slot". The table sits in the shared
    // ModelCode, so models made by with_param_values use the same steps.
    return c.steps.get(slot, [&] {
        // Steps get machine code only beside the groups' (not on the
        // interpreter, nor where executable memory could not be had).
        if (!c.rhs.native()) return CompiledGroup();
        // The Jacobian group is compiled even when the document has none, from an empty list, so
        // its graph alone cannot tell; the null pointer does.
        std::optional<Graph> graph = whole_step_graph(
            slot, c.rhs.graph(), has_jacobian() ? &c.jacobian.graph() : nullptr, c.layout);
        return graph ? CompiledGroup(std::move(*graph), Backend::Native) : CompiledGroup();
    });
}

EvalWorkspace Model::new_workspace() const {
    EvalWorkspace ws;
    // scratch_len is the largest need among the groups, so one buffer serves them all. At least
    // one element keeps data() pointing at real storage.
    ws.values.assign(std::max<std::size_t>(code_->scratch_len, 1), 0.0);
    ws.zeros.assign(std::max<std::size_t>(static_cast<std::size_t>(n_inputs_), 1), 0.0);
    // Two entries per port, output then value, in the order compile_groups adds them.
    ws.ports.assign(2 * programs_->port_outputs.size(), 0.0);
    return ws;
}

// Energy and gradient are functions of the state alone: inputs and time read 0.
EvalArgs Model::state_only_args(const EvalWorkspace& ws, const double* x) const {
    return EvalArgs{x, ws.zeros.data(), param_values_.data(), 0.0};
}

std::vector<double> Model::rhs(std::span<const double> x, std::span<const double> u,
                               double t) const {
    EvalWorkspace ws = new_workspace();
    std::vector<double> out(n_states_, 0.0);
    rhs_at(ws, x.data(), u.data(), t, out.data());
    return out;
}

void Model::jacobian_into(std::span<const double> x, std::span<const double> u, double t,
                          std::span<double> out, EvalWorkspace& ws) const {
    const std::size_t n = n_states_;
    if (programs_->jacobian) {
        code_->jacobian.run(EvalArgs{x.data(), u.data(), param_values_.data(), t}, out.data(),
                            ws.values.data());
        // A single NaN or infinity rejects the whole matrix: an entry 1/x at x = 0, say, sends all
        // n * n entries to the differences, which overwrite out.
        bool finite = true;
        for (std::size_t k = 0; k < n * n; ++k) finite = finite && std::isfinite(out[k]);
        if (finite) return;
    }
    std::vector<double> scratch(3 * n);
    jacobian_differences_into(x.data(), u.data(), t, out.data(), ws, scratch.data());
}

void Model::jacobian_differences_into(const double* x, const double* u, double t, double* out,
                                      EvalWorkspace& ws, double* scratch) const {
    // The last third of scratch holds f0, the first two serve the differences: with 4 states, f0
    // takes 8 to 11 and 0 to 7 stay free.
    double* f0 = scratch + 2 * n_states_;
    rhs_at(ws, x, u, t, f0);
    jacobian_differences_from(x, u, t, f0, out, ws, scratch);
}

// f0 must be the right-hand side at this same x, u and t; a caller that already has it saves one
// evaluation. Here scratch needs only 2 * n_states_ entries.
bool Model::jacobian_differences_from(const double* x, const double* u, double t,
                                      const double* f0, double* out, EvalWorkspace& ws,
                                      double* scratch, Interruption interrupted) const {
    const std::size_t n = n_states_;
    auto f = [&](const double* y, double* out_f) { rhs_at(ws, y, u, t, out_f); };
    return difference_jacobian(f, n, x, f0, scratch + n, scratch, out, interrupted);
}

std::vector<double> Model::jacobian(std::span<const double> x, std::span<const double> u,
                                    double t) const {
    EvalWorkspace ws = new_workspace();
    std::vector<double> out(n_states_ * n_states_, 0.0);
    jacobian_into(x, u, t, out, ws);
    return out;
}

double Model::energy(std::span<const double> x, EvalWorkspace& ws) const {
    double e = 0.0;
    code_->energy.run(state_only_args(ws, x.data()), &e, ws.values.data());
    return e;
}

std::vector<double> Model::grad_h(std::span<const double> x, EvalWorkspace& ws) const {
    // Empty when the document gives no gradient.
    std::vector<double> out(programs_->grad_h.size(), 0.0);
    code_->grad_h.run(state_only_args(ws, x.data()), out.data(), ws.values.data());
    return out;
}

std::vector<double> Model::outputs(std::span<const double> x, std::span<const double> u,
                                   double t) const {
    EvalWorkspace ws = new_workspace();
    std::vector<double> out(programs_->outputs.size(), 0.0);
    code_->outputs.run(EvalArgs{x.data(), u.data(), param_values_.data(), t}, out.data(),
                       ws.values.data());
    return out;
}

std::vector<double> Model::port_outputs(std::span<const double> x, std::span<const double> u,
                                        double t) const {
    EvalWorkspace ws = new_workspace();
    code_->ports.run(EvalArgs{x.data(), u.data(), param_values_.data(), t}, ws.ports.data(),
                     ws.values.data());
    std::vector<double> out(programs_->port_outputs.size(), 0.0);
    // Two ports leave y0, v0, y1, v1 in ws.ports, so the outputs are entries 0 and 2.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ws.ports[2 * i];
    return out;
}

double Model::supplied_power(std::span<const double> x, std::span<const double> u, double t,
                             EvalWorkspace& ws) const {
    code_->ports.run(EvalArgs{x.data(), u.data(), param_values_.data(), t}, ws.ports.data(),
                     ws.values.data());
    // record_graph repeats this sum operation by operation, so change both together, or recorded
    // power may differ in rounding. Outputs 2 and 3 with values 4 and 5 give 0 + 8 + 15 = 23;
    // without ports the result is 0.
    double sum = 0.0;
    for (std::size_t i = 0; i < programs_->port_outputs.size(); ++i) {
        const double y = ws.ports[2 * i];
        const double v = ws.ports[2 * i + 1];
        sum += v * y;
    }
    return sum;
}

}  // namespace velmo

#pragma once
// A loaded model: compiled programs, dimensions and current parameter values,
// and its evaluation at one point (x, u, t).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/interruption.hpp"
#include "common/result.hpp"
#include "expr/program.hpp"
#include "expr/compiled_group.hpp"
#include "expr/model_error.hpp"
#include "model/derived_code.hpp"
#include "model/lazy_steps.hpp"
#include "model/whole_steps.hpp"

namespace velmo {

// The buffers one evaluating thread needs, reused from call to call.
struct EvalWorkspace {
    std::vector<double> values;  // one per node of the largest group
    std::vector<double> zeros;   // max(n_inputs, 1) zeros: the inputs of energy and gradient
    std::vector<double> ports;   // port output and port value of every port, interleaved
};

struct LoadOptions {
    Backend backend = Backend::Native;
};

// The executable form of every group of a model's programs. Immutable once
// built, so copies of a model (a batch run with its own parameters) share it.
struct ModelCode {
    CompiledGroup rhs, jacobian, energy, grad_h, outputs;
    CompiledGroup ports;  // port_outputs[i], port_values[i] as results 2i, 2i+1
    // Whole integration steps by slot (see model/whole_steps.hpp), made on
    // first use (Model::step_code).
    LazySteps steps{whole_step_slots()};
    SlotLayout layout;
    // A grid point's record in one call, as machine code only and only for
    // small models: the energy and the supplied power, then (record_all,
    // only for models with outputs) the outputs.
    CompiledGroup record_energy, record_all;
    std::size_t scratch_len = 0;
    // Made on first use (sensitivities), shared like the rest.
    DerivedCode derived;
};

// The groups of the document's functions, which every model has (the whole
// steps and records above are optional): listed once, here.
inline constexpr CompiledGroup ModelCode::*kFunctionGroups[] = {
    &ModelCode::rhs, &ModelCode::jacobian, &ModelCode::energy,
    &ModelCode::grad_h, &ModelCode::outputs, &ModelCode::ports};

// The compiled programs of a model document, one per expression.
struct ModelPrograms {
    Program energy;
    std::vector<Program> rhs;
    std::vector<Program> grad_h;
    std::vector<Program> port_outputs;
    std::vector<Program> port_values;
    std::vector<Program> outputs;
    std::vector<std::string> output_names;
    std::optional<std::vector<Program>> jacobian;
};

class Model {
public:
    Model() = default;
    // A copy is deep: its own programs, names and parameters. Only the
    // executable code, which nothing ever changes, is shared.
    Model(const Model& other);
    Model& operator=(const Model& other);
    Model(Model&&) noexcept = default;
    Model& operator=(Model&&) noexcept = default;

    // The same model with other parameter values (callers guarantee
    // n_params() of them), sharing everything else with this one: what a
    // batch run with its own parameter row evaluates, without copying
    // thousands of programs per run. Both stay usable from any thread.
    Model with_param_values(std::span<const double> values) const;

    // Parses and checks a model document (UTF-8 JSON text).
    static Result<Model, ModelError> from_json(std::string_view text, LoadOptions options = {});

    std::uint64_t n_states() const { return n_states_; }
    std::uint64_t n_inputs() const { return n_inputs_; }
    std::uint64_t n_params() const { return n_params_; }
    // n_states + n_inputs + n_params + 1 (loading guarantees it fits in memory terms).
    std::uint64_t table_len() const { return n_states_ + n_inputs_ + n_params_ + 1; }
    bool has_jacobian() const { return programs_->jacobian.has_value(); }
    // Native when every group runs as machine code.
    Backend backend() const;
    const ModelCode& code() const { return *code_; }

    const Program& energy_program() const { return programs_->energy; }
    const std::vector<double>& param_values() const { return param_values_; }
    const std::vector<Program>& rhs_programs() const { return programs_->rhs; }
    const std::vector<Program>& grad_h_programs() const { return programs_->grad_h; }
    const std::vector<Program>& port_output_programs() const { return programs_->port_outputs; }
    const std::vector<Program>& port_value_programs() const { return programs_->port_values; }
    const std::vector<Program>& output_programs() const { return programs_->outputs; }
    const std::vector<std::string>& output_names() const { return programs_->output_names; }
    const std::optional<std::vector<Program>>& jacobian_programs() const { return programs_->jacobian; }

    // Replaces the parameter values; callers guarantee values.size() == n_params().
    void set_param_values(std::span<const double> values);

    // ---- evaluation; x holds >= n_states values, u >= n_inputs (may be empty when
    // n_inputs is 0). Nothing here fails: NaN and infinity pass through.
    EvalWorkspace new_workspace() const;
    // The derivative at (x, u, t) straight from the caller's vectors: what
    // the integrators call at every stage.
    void rhs_at(EvalWorkspace& ws, const double* x, const double* u, double t, double* out) const {
        code_->rhs.run(EvalArgs{x, u, param_values_.data(), t}, out, ws.values.data());
    }
    // Machine code for the whole step in `slot` (solver/step_code.hpp says
    // which method and source of inputs each is, and how to call it), or
    // null: on the interpreter, and for right-hand sides large enough that a
    // call per stage costs nothing next to them. Traced and compiled on first
    // use, from any thread; ws's scratch is made large enough for it.
    // Inline up to the making: adaptive runs ask once per output interval.
    const CompiledGroup* step_code(std::size_t slot, EvalWorkspace& ws) const {
        if (slot >= code_->steps.size()) return nullptr;
        const CompiledGroup* code = code_->steps.find(slot);
        if (code == nullptr) [[unlikely]] code = &make_step_code(slot);
        if (!code->native()) return nullptr;
        if (ws.values.size() < code->scratch_len()) [[unlikely]] ws.values.resize(code->scratch_len(), 0.0);
        return code;
    }
    // Machine code that records a grid point at (x, u, t) in one call, or
    // null (on the interpreter, for models large enough that a call per
    // quantity costs nothing next to them, and with_outputs for models
    // without outputs): results are the energy, the supplied power and,
    // with_outputs, the outputs, with the bits of energy, supplied_power and
    // outputs_at.
    const CompiledGroup* record_code(bool with_outputs) const {
        const CompiledGroup* g = with_outputs ? &code_->record_all : &code_->record_energy;
        return g->native() ? g : nullptr;
    }
    // The outputs at (x, u, t), likewise.
    void outputs_at(EvalWorkspace& ws, const double* x, const double* u, double t,
                    double* out) const {
        code_->outputs.run(EvalArgs{x, u, param_values_.data(), t}, out, ws.values.data());
    }
    std::vector<double> rhs(std::span<const double> x, std::span<const double> u, double t) const;
    // Row-major: out[j*n + i] = d(dx[j]/dt)/dx[i]. Analytic when present and finite,
    // otherwise forward differences.
    void jacobian_into(std::span<const double> x, std::span<const double> u, double t,
                       std::span<double> out, EvalWorkspace& ws) const;
    // The analytic matrix at (x, u, t) straight from the caller's vectors, as
    // jacobian_into computes it first; false (out untouched) when the document
    // has none. The caller checks it for finiteness and otherwise falls back
    // to jacobian_differences_into.
    bool analytic_jacobian_at(EvalWorkspace& ws, const double* x, const double* u, double t,
                              double* out) const {
        if (!has_jacobian()) return false;
        code_->jacobian.run(EvalArgs{x, u, param_values_.data(), t}, out, ws.values.data());
        return true;
    }
    // The forward-difference matrix that jacobian_into falls back to, into
    // out[0 .. n_states^2); scratch holds 3 * n_states doubles, so that an
    // integrator can call it at every step without allocating.
    void jacobian_differences_into(const double* x, const double* u, double t, double* out,
                                   EvalWorkspace& ws, double* scratch) const;
    // The same matrix from f_x, the derivative at (x, u, t) that the caller
    // already has (it is what the first form computes first); scratch holds
    // 2 * n_states doubles. Before each column it asks `interrupted`: true
    // abandons the matrix half written and returns false.
    bool jacobian_differences_from(const double* x, const double* u, double t, const double* f_x,
                                   double* out, EvalWorkspace& ws, double* scratch,
                                   Interruption interrupted = {}) const;
    std::vector<double> jacobian(std::span<const double> x, std::span<const double> u,
                                 double t) const;
    // Energy and gradient see zero inputs and time 0.
    double energy(std::span<const double> x, EvalWorkspace& ws) const;
    std::vector<double> grad_h(std::span<const double> x, EvalWorkspace& ws) const;
    std::vector<double> outputs(std::span<const double> x, std::span<const double> u,
                                double t) const;
    std::vector<double> port_outputs(std::span<const double> x, std::span<const double> u,
                                     double t) const;
    // Sum over ports, in port order from 0.0, of port value times port output.
    double supplied_power(std::span<const double> x, std::span<const double> u, double t,
                          EvalWorkspace& ws) const;

private:
    friend class ModelLoader;

    EvalArgs state_only_args(const EvalWorkspace& ws, const double* x) const;
    const CompiledGroup& make_step_code(std::size_t slot) const;

    std::shared_ptr<const ModelCode> code_;
    // Never null once loaded; immutable, and duplicated by copies.
    std::shared_ptr<const ModelPrograms> programs_;
    std::vector<double> param_values_;
    std::uint64_t n_states_ = 0;
    std::uint64_t n_inputs_ = 0;
    std::uint64_t n_params_ = 0;
};

}  // namespace velmo

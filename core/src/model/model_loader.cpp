// Loading a model document: every check in a fixed order, so a document with
// several faults always reports the same (first) one.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <limits>
#include <string>
#include <utility>

#include "expr/compile.hpp"
#include "json/json_value.hpp"
#include "model/model.hpp"
#include "model/whole_steps.hpp"

namespace velmo {

namespace {

Failure<ModelError> error(std::string message) { return fail(ModelError{std::move(message)}); }

bool is_absent(const json::Value* v) { return v == nullptr || v->is_null(); }

Result<std::uint64_t, ModelError> required_count(const json::Value& doc, const char* key) {
    const json::Value* v = doc.find(key);
    if (v == nullptr || v->kind() != json::Kind::Unsigned) {
        return error(std::string("missing integer ") + key);
    }
    return v->as_unsigned();
}

Result<std::vector<Program>, ModelError> compile_list(const json::Value& list) {
    std::vector<Program> programs;
    programs.reserve(list.as_array().size());
    for (const json::Value& node : list.as_array()) {
        auto program = compile_expression(node);
        if (!program) return fail(std::move(program).error());
        programs.push_back(std::move(program).value());
    }
    return programs;
}

// A list that must be present: anything but an array is "missing list {key}".
Result<std::vector<Program>, ModelError> required_list(const json::Value& doc, const char* key) {
    const json::Value* v = doc.find(key);
    if (v == nullptr || !v->is_array()) return error(std::string("missing list ") + key);
    return compile_list(*v);
}

// A list that may be absent or null (empty then); otherwise it must be an array.
Result<std::vector<Program>, ModelError> optional_list(const json::Value& doc, const char* key) {
    const json::Value* v = doc.find(key);
    if (is_absent(v)) return std::vector<Program>{};
    if (!v->is_array()) return error(std::string("missing list ") + key);
    return compile_list(*v);
}

Program constant_zero() {
    return std::move(Program::from_parts({Instruction::constant(0.0)}, {})).value();
}

}  // namespace

class ModelLoader {
public:
    static Result<Model, ModelError> load(std::string_view text, LoadOptions options);
    static void compile_groups(Model& m, Backend backend);
};

namespace {

// The largest groups (in nodes) whose grid-point records get one call of
// their own.
constexpr std::size_t kMaxRecordGraph = 512;

CompiledGroup graph_of(SlotLayout layout, std::initializer_list<const std::vector<Program>*> lists) {
    GraphBuilder builder(layout);
    for (const auto* list : lists) {
        for (const Program& p : *list) builder.add(p);
    }
    return CompiledGroup(builder.finish());
}

// What the simulation records at a grid point, as one graph: the energy at
// rest (zero inputs, time 0, as Model::energy sees them), the supplied power
// as Model::supplied_power sums it (from 0.0, port by port, value times
// output), then, with_outputs, every output.
Graph record_graph(const ModelPrograms& P, SlotLayout layout, bool with_outputs) {
    GraphBuilder b(layout);
    b.output(b.inline_program(P.energy, /*at_rest=*/true));
    std::uint32_t power = b.constant(0.0);
    for (std::size_t i = 0; i < P.port_outputs.size(); ++i) {
        const std::uint32_t y = b.inline_program(P.port_outputs[i]);
        const std::uint32_t v = b.inline_program(P.port_values[i]);
        power = b.node(OpCode::Add, power, b.node(OpCode::Mul, v, y));
    }
    b.output(power);
    if (with_outputs) {
        for (const Program& p : P.outputs) b.add(p);
    }
    return b.finish();
}

}  // namespace

// Each group becomes one graph, then machine code (or the interpreter's form).
void ModelLoader::compile_groups(Model& m, Backend backend) {
    const ModelPrograms& P = *m.programs_;
    const SlotLayout layout{m.n_states_, m.n_inputs_, m.n_params_};
    auto code = std::make_shared<ModelCode>();
    const std::vector<Program> none;
    const std::vector<Program> energy{P.energy};
    code->rhs = graph_of(layout, {&P.rhs});
    code->jacobian = graph_of(layout, {P.jacobian ? &*P.jacobian : &none});
    code->energy = graph_of(layout, {&energy});
    code->grad_h = graph_of(layout, {&P.grad_h});
    code->outputs = graph_of(layout, {&P.outputs});
    GraphBuilder ports(layout);
    for (std::size_t i = 0; i < P.port_outputs.size(); ++i) {
        ports.add(P.port_outputs[i]);
        ports.add(P.port_values[i]);
    }
    code->ports = CompiledGroup(ports.finish());
    std::vector<CompiledGroup*> groups = {&code->rhs,    &code->jacobian, &code->energy,
                                          &code->grad_h, &code->outputs,  &code->ports};
    if (backend == Backend::Native) {
        std::vector<std::optional<Graph>> steps =
            whole_step_graphs(code->rhs.graph(), P.jacobian ? &code->jacobian.graph() : nullptr, layout);
        code->steps.resize(steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (!steps[i]) continue;
            code->steps[i] = CompiledGroup(std::move(*steps[i]));
            groups.push_back(&code->steps[i]);
        }
    }
    // One call per recorded grid point instead of three pays off where each
    // is a handful of operations.
    const std::size_t record_nodes = code->energy.graph().nodes().size() +
                                     code->ports.graph().nodes().size() +
                                     code->outputs.graph().nodes().size();
    if (backend == Backend::Native && record_nodes <= kMaxRecordGraph) {
        code->record_energy = CompiledGroup(record_graph(P, layout, false));
        groups.push_back(&code->record_energy);
        // Without outputs it would be record_energy again; nobody asks for it.
        if (!P.outputs.empty()) {
            code->record_all = CompiledGroup(record_graph(P, layout, true));
            groups.push_back(&code->record_all);
        }
    }
    if (backend == Backend::Native) CompiledGroup::compile_together(groups);
    for (const CompiledGroup* g : groups) {
        code->scratch_len = std::max(code->scratch_len, g->scratch_len());
    }
    m.code_ = std::move(code);
}

#define VELMO_TRY_ASSIGN(target, expr)                          \
    do {                                                        \
        auto velmo_r_ = (expr);                                 \
        if (!velmo_r_) return fail(std::move(velmo_r_).error()); \
        target = std::move(velmo_r_).value();                   \
    } while (0)

Result<Model, ModelError> ModelLoader::load(std::string_view text, LoadOptions options) {
    auto parsed = json::parse(text);
    if (!parsed) return error("not JSON: " + parsed.error().to_string());
    const json::Value& doc = parsed.value();

    Model m;
    ModelPrograms P;
    VELMO_TRY_ASSIGN(m.n_states_, required_count(doc, "n_states"));
    VELMO_TRY_ASSIGN(m.n_inputs_, required_count(doc, "n_inputs"));
    VELMO_TRY_ASSIGN(m.n_params_, required_count(doc, "n_params"));

    const json::Value* params = doc.find("param_values");
    if (params == nullptr || !params->is_array()) return error("missing param_values");
    m.param_values_.reserve(params->as_array().size());
    for (const json::Value& v : params->as_array()) {
        m.param_values_.push_back(v.is_number() ? v.number_as_double()
                                                : std::numeric_limits<double>::quiet_NaN());
    }
    if (m.param_values_.size() != m.n_params_) {
        return error("param_values length differs from n_params");
    }

    VELMO_TRY_ASSIGN(P.rhs, required_list(doc, "rhs"));
    if (P.rhs.size() != m.n_states_) return error("rhs length differs from n_states");

    if (const json::Value* jac = doc.find("jacobian"); !is_absent(jac)) {
        if (!jac->is_array()) return error("missing list jacobian");
        std::vector<Program> programs;
        VELMO_TRY_ASSIGN(programs, compile_list(*jac));
        // n_states equals the rhs length here, so the square cannot overflow.
        if (programs.size() != m.n_states_ * m.n_states_) {
            return error("jacobian is not n_states^2 long");
        }
        P.jacobian = std::move(programs);
    }

    if (const json::Value* energy = doc.find("energy"); !is_absent(energy)) {
        VELMO_TRY_ASSIGN(P.energy, compile_expression(*energy));
    } else {
        P.energy = constant_zero();
    }

    VELMO_TRY_ASSIGN(P.grad_h, optional_list(doc, "grad_H"));
    VELMO_TRY_ASSIGN(P.port_outputs, optional_list(doc, "port_outputs"));
    VELMO_TRY_ASSIGN(P.port_values, optional_list(doc, "port_values"));
    if (P.port_outputs.size() != P.port_values.size()) {
        return error("port_values and port_outputs differ in length");
    }

    VELMO_TRY_ASSIGN(P.outputs, optional_list(doc, "outputs"));
    if (const json::Value* names = doc.find("output_names"); names != nullptr && names->is_array()) {
        for (const json::Value& v : names->as_array()) {
            P.output_names.push_back(v.is_string() ? v.as_string() : std::string());
        }
    }
    if (P.output_names.size() != P.outputs.size()) {
        return error("output_names and outputs differ in length");
    }

    // n_inputs is bounded by nothing in the document; a few bytes must not be
    // able to make every later call allocate and zero gigabytes. Refuse it
    // before anything sizes a table from it.
    constexpr std::uint64_t kMaxInputs = std::uint64_t{1} << 24;
    constexpr std::uint64_t kMaxTableLen = (std::uint64_t{1} << 31) - 1;
    const std::uint64_t fixed = m.n_states_ + m.n_params_ + 1;  // bounded by list lengths
    if (m.n_inputs_ > kMaxInputs || fixed > kMaxTableLen - m.n_inputs_) {
        return error("n_inputs " + std::to_string(m.n_inputs_) + " is too large");
    }

    const std::uint64_t table_len = m.table_len();
    auto check = [&](const Program& p) -> bool { return !p.max_slot() || *p.max_slot() < table_len; };
    auto slot_error = [&](const Program& p) {
        return error("expression refers to table slot " + std::to_string(*p.max_slot()) +
                     " but the table has " + std::to_string(table_len) + " entries");
    };
    const std::vector<Program> no_programs;
    const std::vector<const std::vector<Program>*> order = {
        &P.rhs, P.jacobian ? &*P.jacobian : &no_programs};
    for (const auto* list : order) {
        for (const Program& p : *list) {
            if (!check(p)) return slot_error(p);
        }
    }
    if (!check(P.energy)) return slot_error(P.energy);
    for (const auto* list : {&P.grad_h, &P.port_outputs, &P.port_values, &P.outputs}) {
        for (const Program& p : *list) {
            if (!check(p)) return slot_error(p);
        }
    }
    m.programs_ = std::make_shared<const ModelPrograms>(std::move(P));
    compile_groups(m, options.backend);
    return m;
}

#undef VELMO_TRY_ASSIGN

Result<Model, ModelError> Model::from_json(std::string_view text, LoadOptions options) {
    return ModelLoader::load(text, options);
}

Model::Model(const Model& other)
    : code_(other.code_),
      programs_(other.programs_ ? std::make_shared<const ModelPrograms>(*other.programs_) : nullptr),
      param_values_(other.param_values_),
      n_states_(other.n_states_),
      n_inputs_(other.n_inputs_),
      n_params_(other.n_params_) {}

Model& Model::operator=(const Model& other) {
    if (this != &other) *this = Model(other);
    return *this;
}

Model Model::with_param_values(std::span<const double> values) const {
    Model m;
    m.code_ = code_;
    m.programs_ = programs_;
    m.param_values_.assign(values.begin(), values.end());
    m.n_states_ = n_states_;
    m.n_inputs_ = n_inputs_;
    m.n_params_ = n_params_;
    return m;
}

void Model::set_param_values(std::span<const double> values) {
    param_values_.assign(values.begin(), values.end());
}

}  // namespace velmo

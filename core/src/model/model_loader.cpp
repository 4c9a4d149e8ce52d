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

#include "common/messages.hpp"
#include "expr/compile.hpp"
#include "json/json_value.hpp"
#include "model/model.hpp"

namespace velmo {

namespace {

namespace msg = messages;

// `where` names the key (and element) at fault; see ModelError.
Failure<ModelError> error(std::string message, std::string where) {
    return fail(ModelError{std::move(message), std::move(where)});
}

bool is_absent(const json::Value* v) { return v == nullptr || v->is_null(); }

std::string element(const char* key, std::size_t i) {
    return std::string(key) + "[" + std::to_string(i) + "]";
}

// A compiling failure of the expression at `where`.
template <class T>
Failure<ModelError> located(Result<T, ModelError>&& r, const std::string& where) {
    ModelError e = std::move(r).error();
    e.where = path_join(where, e.where);
    return fail(std::move(e));
}

Result<std::uint64_t, ModelError> required_count(const json::Value& doc, const char* key) {
    const json::Value* v = doc.find(key);
    if (v == nullptr || v->kind() != json::Kind::Unsigned) {
        return error(msg::fill(msg::kMissingInteger, key), key);
    }
    return v->as_unsigned();
}

Result<std::vector<Program>, ModelError> compile_list(const json::Value& list, const char* key) {
    std::vector<Program> programs;
    programs.reserve(list.as_array().size());
    for (const json::Value& node : list.as_array()) {
        auto program = compile_expression(node);
        if (!program) return located(std::move(program), element(key, programs.size()));
        programs.push_back(std::move(program).value());
    }
    return programs;
}

// A list that must be present: anything but an array is "missing list {key}".
Result<std::vector<Program>, ModelError> required_list(const json::Value& doc, const char* key) {
    const json::Value* v = doc.find(key);
    if (v == nullptr || !v->is_array()) return error(msg::fill(msg::kMissingList, key), key);
    return compile_list(*v, key);
}

// A list that may be absent or null (empty then); otherwise it must be an array.
Result<std::vector<Program>, ModelError> optional_list(const json::Value& doc, const char* key) {
    const json::Value* v = doc.find(key);
    if (is_absent(v)) return std::vector<Program>{};
    if (!v->is_array()) return error(msg::fill(msg::kMissingList, key), key);
    return compile_list(*v, key);
}

// The path from `node` to its first ref of `slot`, in document order, or
// nothing: it locates the read that the slot check refuses.
std::optional<std::string> path_to_ref(const json::Value& node, std::uint64_t slot) {
    if (!node.is_array()) return std::nullopt;
    const json::Array& items = node.as_array();
    if (items.size() < 2 || !items[0].is_string()) return std::nullopt;
    const std::string& op = items[0].as_string();
    if (op == "ref") {
        if (items[1].kind() == json::Kind::Unsigned && items[1].as_unsigned() == slot) return "";
        return std::nullopt;
    }
    if (op == "const") return std::nullopt;
    // A piecewise node's only expression is its first operand.
    const std::size_t last = op == "pw" ? 1 : items.size() - 1;
    for (std::size_t k = 1; k <= last; ++k) {
        if (auto inner = path_to_ref(items[k], slot)) {
            return path_join("operand " + std::to_string(k) + " of \"" + op + "\"", *inner);
        }
    }
    return std::nullopt;
}

// Where a program that reads `slot` came from: `key`, or `key[i]` for an
// element of a list, followed by the path to the ref.
std::string slot_location(const json::Value& doc, const char* key, std::optional<std::size_t> i,
                          std::uint64_t slot) {
    const json::Value* node = doc.find(key);
    std::string where = key;
    if (i) {
        where = element(key, *i);
        node = node != nullptr && node->is_array() && *i < node->as_array().size()
                   ? &node->as_array()[*i]
                   : nullptr;
    }
    if (node != nullptr) {
        if (auto inner = path_to_ref(*node, slot)) where = path_join(std::move(where), *inner);
    }
    return where;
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
    std::vector<CompiledGroup*> groups;
    for (CompiledGroup ModelCode::*g : kFunctionGroups) groups.push_back(&((*code).*g));
    code->layout = layout;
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
    if (!parsed) return error(msg::fill(msg::kNotJson, parsed.error().to_string()),
                              "line " + std::to_string(parsed.error().line) + " column " +
                                  std::to_string(parsed.error().column));
    const json::Value& doc = parsed.value();

    Model m;
    ModelPrograms P;
    VELMO_TRY_ASSIGN(m.n_states_, required_count(doc, "n_states"));
    VELMO_TRY_ASSIGN(m.n_inputs_, required_count(doc, "n_inputs"));
    VELMO_TRY_ASSIGN(m.n_params_, required_count(doc, "n_params"));

    const json::Value* params = doc.find("param_values");
    if (params == nullptr || !params->is_array()) return error(msg::kMissingParamValues, "param_values");
    m.param_values_.reserve(params->as_array().size());
    for (const json::Value& v : params->as_array()) {
        m.param_values_.push_back(v.is_number() ? v.number_as_double()
                                                : std::numeric_limits<double>::quiet_NaN());
    }
    if (m.param_values_.size() != m.n_params_) {
        return error(msg::kParamValuesLength, "param_values");
    }

    VELMO_TRY_ASSIGN(P.rhs, required_list(doc, "rhs"));
    if (P.rhs.size() != m.n_states_) return error(msg::kRhsLength, "rhs");

    if (const json::Value* jac = doc.find("jacobian"); !is_absent(jac)) {
        if (!jac->is_array()) return error(msg::fill(msg::kMissingList, "jacobian"), "jacobian");
        std::vector<Program> programs;
        VELMO_TRY_ASSIGN(programs, compile_list(*jac, "jacobian"));
        // n_states equals the rhs length here, so the square cannot overflow.
        if (programs.size() != m.n_states_ * m.n_states_) {
            return error(msg::kJacobianLength, "jacobian");
        }
        P.jacobian = std::move(programs);
    }

    if (const json::Value* energy = doc.find("energy"); !is_absent(energy)) {
        auto program = compile_expression(*energy);
        if (!program) return located(std::move(program), "energy");
        P.energy = std::move(program).value();
    } else {
        P.energy = constant_zero();
    }

    VELMO_TRY_ASSIGN(P.grad_h, optional_list(doc, "grad_H"));
    VELMO_TRY_ASSIGN(P.port_outputs, optional_list(doc, "port_outputs"));
    VELMO_TRY_ASSIGN(P.port_values, optional_list(doc, "port_values"));
    if (P.port_outputs.size() != P.port_values.size()) {
        return error(msg::kPortLengths, "port_values");
    }

    VELMO_TRY_ASSIGN(P.outputs, optional_list(doc, "outputs"));
    if (const json::Value* names = doc.find("output_names"); names != nullptr && names->is_array()) {
        for (const json::Value& v : names->as_array()) {
            P.output_names.push_back(v.is_string() ? v.as_string() : std::string());
        }
    }
    if (P.output_names.size() != P.outputs.size()) {
        return error(msg::kOutputNamesLength, "output_names");
    }

    // n_inputs is bounded by nothing in the document; a few bytes must not be
    // able to make every later call allocate and zero gigabytes. Refuse it
    // before anything sizes a table from it.
    constexpr std::uint64_t kMaxInputs = std::uint64_t{1} << 24;
    constexpr std::uint64_t kMaxTableLen = (std::uint64_t{1} << 31) - 1;
    const std::uint64_t fixed = m.n_states_ + m.n_params_ + 1;  // bounded by list lengths
    if (m.n_inputs_ > kMaxInputs || fixed > kMaxTableLen - m.n_inputs_) {
        return error(msg::fill(msg::kTooManyInputs, m.n_inputs_), "n_inputs");
    }

    const std::uint64_t table_len = m.table_len();
    auto check = [&](const Program& p) -> bool { return !p.max_slot() || *p.max_slot() < table_len; };
    auto slot_error = [&](const Program& p, const char* key, std::optional<std::size_t> i) {
        const std::uint64_t slot = *p.max_slot();
        return error(msg::fill(msg::kSlotOutOfTable, slot, table_len),
                     slot_location(doc, key, i, slot));
    };
    auto check_list = [&](const std::vector<Program>& list,
                          const char* key) -> Result<void, ModelError> {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!check(list[i])) return slot_error(list[i], key, i);
        }
        return {};
    };
    if (auto r = check_list(P.rhs, "rhs"); !r) return fail(std::move(r).error());
    if (P.jacobian) {
        if (auto r = check_list(*P.jacobian, "jacobian"); !r) return fail(std::move(r).error());
    }
    if (!check(P.energy)) return slot_error(P.energy, "energy", std::nullopt);
    const std::pair<const std::vector<Program>*, const char*> lists[] = {
        {&P.grad_h, "grad_H"},
        {&P.port_outputs, "port_outputs"},
        {&P.port_values, "port_values"},
        {&P.outputs, "outputs"}};
    for (const auto& [list, key] : lists) {
        if (auto r = check_list(*list, key); !r) return fail(std::move(r).error());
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

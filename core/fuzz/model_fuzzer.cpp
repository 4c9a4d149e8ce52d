// Arbitrary bytes as a model document. Loading must fail with a message or
// succeed; a model that loads is evaluated by every function group at a few
// points derived from the input, stepped by every method and simulated over a
// short grid. Nothing may crash, leak or touch memory it does not own
// (the sanitizers watch), and a deep copy must compute the same bits.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "solver/simulate.hpp"
#include "solver/solver_types.hpp"
#include "solver/steps.hpp"

namespace {

using namespace velmo;

// Models this large load fine but make every evaluation slow; the fuzzer's
// time is better spent elsewhere.
constexpr std::uint64_t kMaxStates = 24;
constexpr std::uint64_t kMaxTable = 1u << 14;

// Deterministic values from the input bytes: mostly ordinary numbers, now
// and then the special ones.
class Values {
public:
    explicit Values(std::string_view text) {
        state_ = 1469598103934665603ull;  // FNV-1a of the text seeds the sequence
        for (unsigned char c : text) state_ = (state_ ^ c) * 1099511628211ull;
    }
    double next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t r = state_ >> 11;
        static constexpr double kSpecial[] = {
            0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-300, -1e300, 1e308,
            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()};
        if (r % 8 == 0) return kSpecial[(r >> 3) % std::size(kSpecial)];
        return (static_cast<double>(r % 20001) - 10000.0) / 1000.0;
    }
    std::vector<double> vector(std::size_t n) {
        std::vector<double> v(n);
        for (double& x : v) x = next();
        return v;
    }

private:
    std::uint64_t state_;
};

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void evaluate(const Model& model, const Model& copy, Values& values) {
    const std::size_t n = model.n_states();
    const std::size_t m = model.n_inputs();
    EvalWorkspace ws = model.new_workspace();
    EvalWorkspace copy_ws = copy.new_workspace();
    for (int point = 0; point < 3; ++point) {
        const std::vector<double> x = values.vector(n);
        const std::vector<double> u = values.vector(m);
        const double t = values.next();
        const auto rhs = model.rhs(x, u, t);
        if (!same_bits(rhs, copy.rhs(x, u, t))) fault("copy: rhs differs");
        const auto jac = model.jacobian(x, u, t);
        if (!same_bits(jac, copy.jacobian(x, u, t))) fault("copy: jacobian differs");
        if (jac.size() != n * n || rhs.size() != n) fault("wrong result size");
        if (!same_bits(model.energy(x, ws), copy.energy(x, copy_ws))) fault("copy: energy differs");
        if (!same_bits(model.grad_h(x, ws), copy.grad_h(x, copy_ws))) fault("copy: grad_h differs");
        const auto outputs = model.outputs(x, u, t);
        if (outputs.size() != model.output_names().size()) fault("wrong output count");
        if (!same_bits(outputs, copy.outputs(x, u, t))) fault("copy: outputs differ");
        if (!same_bits(model.port_outputs(x, u, t), copy.port_outputs(x, u, t))) {
            fault("copy: port outputs differ");
        }
        if (!same_bits(model.supplied_power(x, u, t, ws), copy.supplied_power(x, u, t, copy_ws))) {
            fault("copy: supplied power differs");
        }
    }
}

SolverOptions small_options(Values& values) {
    SolverOptions o;
    o.rtol = std::fabs(values.next()) * 1e-6;
    o.atol = std::fabs(values.next()) * 1e-8;
    o.newton_tol = 1e-10;
    o.max_newton = 8;
    o.max_substeps = 200;  // keeps adaptive runs on hostile models short
    return o;
}

void step_each_method(const Model& model, Values& values) {
    const std::vector<double> u = values.vector(model.n_inputs());
    auto constant = [&u](double, std::span<double> out) {
        for (std::size_t j = 0; j < u.size(); ++j) out[j] = u[j];
    };
    const InputFn input(constant);
    const SolverOptions options = small_options(values);
    const double t = values.next();
    const double dt = values.next();
    for (SolverMethod method : kSolverMethods) {
        std::vector<double> state = values.vector(model.n_states());
        SolverWorkspace ws(model, method);
        (void)method_step(method, model, state, t, dt, input, options, ws);
    }
}

void simulate_each_method(const Model& model, Values& values) {
    const double t0 = values.next();
    const double h = std::fabs(values.next()) + 1e-3;
    const std::vector<double> grid = {t0, t0 + h, t0 + 2 * h};
    const std::vector<double> rows = values.vector(grid.size() * model.n_inputs());
    for (SolverMethod method : kSolverMethods) {
        InputSeries inputs;
        inputs.interp = values.next() > 0 ? InputInterp::Linear : InputInterp::Hold;
        if (values.next() > 0) inputs.rows = std::span<const double>(rows);
        const std::vector<double> x0 = values.vector(model.n_states());
        SolverOptions options = small_options(values);
        // Every recording combination: a point is recorded in one call of
        // machine code or quantity by quantity.
        options.record_energy = values.next() > 0;
        options.record_outputs = values.next() > 0;
        auto r = simulate(model, x0, grid, inputs, method, options);
        if (r.ok() && r.value().x.size() != grid.size() * model.n_states()) {
            fault("simulate: wrong state count");
        }
    }
}

// Two runs on the pool, one per parameter set; each must equal the same run
// made alone.
void batch_against_single_runs(const Model& model, Values& values) {
    const std::vector<double> grid = {0.0, 0.25, 0.5};
    const std::vector<std::vector<double>> x0s = {values.vector(model.n_states()),
                                                  values.vector(model.n_states())};
    std::vector<std::vector<double>> sets = {values.vector(model.n_params()),
                                             values.vector(model.n_params())};
    SolverOptions options = small_options(values);
    options.record_outputs = false;
    const SolverMethod method = values.next() > 0 ? SolverMethod::Rk4 : SolverMethod::Midpoint;
    auto batch = simulate_batch(model, x0s, sets, grid, InputSeries{}, method, options);
    if (!batch.ok()) return;
    for (std::size_t i = 0; i < x0s.size(); ++i) {
        Model own(model);
        own.set_param_values(sets[i]);
        auto single = simulate(own, x0s[i], grid, InputSeries{}, method, options);
        if (!single.ok()) fault("batch: a run failed alone but not in the batch");
        if (!same_bits(batch.value()[i].x, single.value().x) ||
            !same_bits(batch.value()[i].energy, single.value().energy)) {
            fault("batch: a run differs from the same run alone");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto loaded = Model::from_json(text);
    if (!loaded.ok()) {
        if (loaded.error().message.empty()) fault("failure without a message");
        return 0;
    }
    const Model& model = loaded.value();
    if (model.n_states() > kMaxStates || model.table_len() > kMaxTable) return 0;
    Values values(text);
    Model copy(model);
    evaluate(model, copy, values);
    // Parameter replacement keeps the invariants the evaluation relies on.
    copy.set_param_values(values.vector(model.n_params()));
    const Model second(copy);
    evaluate(copy, second, values);
    step_each_method(model, values);
    simulate_each_method(model, values);
    batch_against_single_runs(model, values);
    return 0;
}

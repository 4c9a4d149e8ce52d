// The engine's simulate, timed in the same run against the same integration
// compiled from C++ that was generated from the same model documents.
//
// For every benchmark model (benchmarks/models: the documents and their
// scenarios) and every method of its scenario there are these benchmarks:
//   simulate/<model>/<method>/engine       velmo::simulate, no recording, on
//                                          machine code: a fresh result per call
//   simulate/<model>/<method>/interpreter  the same on the interpreter
//   simulate/<model>/<method>/into         velmo::simulate_into a buffer kept
//                                          across calls, as the generated run's is
//   simulate/<model>/<method>/watched      engine, with a Ctrl-C watcher that
//                                          never stops it, looking as often as
//                                          the Python module's does
//   simulate/<model>/<method>/generated    velmo_gen::Integrator over the C++
//                                          that gen_model_cpp.py made of the document
// Before the generated one is timed, both are run once and must agree bit for
// bit on every recorded state and on every counter; a disagreement is printed
// and marks the benchmark as failed. load/<document> times Model::from_json,
// among them a 100-state document with a full analytic Jacobian (about 10^4
// expressions). A table of engine time, generated time and their ratio is
// printed at the end.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "generated_integrators.hpp"
#include "generated_models.hpp"
#include "solver/cancellation.hpp"
#include "solver/simulate.hpp"

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

velmo::Model load_model(const char* path, velmo::Backend backend) {
    auto m = velmo::Model::from_json(read_file(path), velmo::LoadOptions{backend});
    if (!m) {
        std::fprintf(stderr, "%s does not load: %s\n", path, m.error().message.c_str());
        std::exit(2);
    }
    return std::move(m).value();
}

// One model's scenario: grid, input rows and the engine's loaded model.
struct Scenario {
    velmo::Model model;   // machine code
    velmo::Model interp;  // the same document on the interpreter
    std::vector<double> t;
    std::vector<double> rows;  // n_points x n_inputs
    bool linear = false;
};

template <class M>
const Scenario& scenario() {
    static const Scenario s = [] {
        Scenario sc{load_model(M::document, velmo::Backend::Native),
                    load_model(M::document, velmo::Backend::Interpreter), {}, {}, M::linear};
        const std::size_t n = M::n_points;
        sc.t.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            sc.t[i] = M::t_end * static_cast<double>(i) / static_cast<double>(n - 1);
        sc.rows.resize(n * M::n_inputs);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < M::n_inputs; ++j)
                sc.rows[i * M::n_inputs + j] = M::amp[j] * std::sin(M::omega[j] * sc.t[i]);
        return sc;
    }();
    return s;
}

velmo::SolverMethod engine_method(velmo_gen::Method m) {
    switch (m) {
        case velmo_gen::Method::Euler: return velmo::SolverMethod::Euler;
        case velmo_gen::Method::Rk4: return velmo::SolverMethod::Rk4;
        case velmo_gen::Method::Rk45: return velmo::SolverMethod::Rk45;
        case velmo_gen::Method::Midpoint: break;
    }
    return velmo::SolverMethod::Midpoint;
}

template <class M>
velmo::InputSeries scenario_inputs() {
    const Scenario& sc = scenario<M>();
    velmo::InputSeries inputs;
    inputs.rows = std::span<const double>(sc.rows);
    inputs.interp = sc.linear ? velmo::InputInterp::Linear : velmo::InputInterp::Hold;
    return inputs;
}

velmo::SolverOptions no_recording(velmo::Cancellation* cancel = nullptr) {
    velmo::SolverOptions opt;
    opt.record_energy = false;
    opt.record_outputs = false;
    opt.cancel = cancel;
    return opt;
}

template <class M>
velmo::Result<velmo::SimResult, velmo::SimError> run_engine(velmo_gen::Method method,
                                                            bool interpreter = false,
                                                            velmo::Cancellation* cancel = nullptr) {
    const Scenario& sc = scenario<M>();
    return velmo::simulate(interpreter ? sc.interp : sc.model, M::x0, sc.t, scenario_inputs<M>(),
                           engine_method(method), no_recording(cancel));
}

template <class M>
bool run_generated(velmo_gen::Method method, std::vector<double>& xs, velmo_gen::Stats& stats) {
    const Scenario& sc = scenario<M>();
    xs.assign(M::n_points * M::n_states, 0.0);
    // The parameters are the engine's, read at run time: constants the
    // compiler could see would let it fold what the engine cannot.
    velmo_gen::Integrator<M> integ(sc.model.param_values().data(), sc.rows.data(), M::n_points,
                                   M::linear);
    const bool ok = integ.simulate(M::x0.data(), sc.t, method, xs.data());
    stats = integ.stats();
    return ok;
}

std::string hex(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a (%.17g)", v, v);
    return buf;
}

// Empty when the engine's run and the generated one agree bit for bit.
template <class M>
std::string compare(velmo_gen::Method method) {
    auto engine = run_engine<M>(method);
    auto interp = run_engine<M>(method, true);
    if (engine.ok() != interp.ok()) return "the interpreter and the machine code disagree on failing";
    if (engine.ok() && interp.value().x != engine.value().x) return "the interpreter's states differ";
    std::vector<double> xs;
    velmo_gen::Stats st;
    const bool ok = run_generated<M>(method, xs, st);
    if (!engine) return ok ? "engine failed (" + engine.error().display() + "), generated ran" : "";
    if (!ok) return "generated run failed, the engine's succeeded";
    const velmo::SimResult& r = engine.value();
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(xs[i]) != std::bit_cast<std::uint64_t>(r.x[i])) {
            return "state differs at grid point " + std::to_string(i / M::n_states) + " entry " +
                   std::to_string(i % M::n_states) + ": engine " + hex(r.x[i]) + ", generated " +
                   hex(xs[i]);
        }
    }
    const velmo::SimStats& e = r.stats;
    if (e.steps != st.steps || e.rhs_evals != st.rhs_evals ||
        e.newton_iterations != st.newton_iterations || e.jacobian_evals != st.jacobian_evals ||
        e.rejected_steps != st.rejected_steps) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "counters differ: engine %" PRIu64 "/%" PRIu64 "/%" PRIu64 "/%" PRIu64
                      "/%" PRIu64 ", generated %" PRIu64 "/%" PRIu64 "/%" PRIu64 "/%" PRIu64
                      "/%" PRIu64 " (steps/rhs/newton/jacobian/rejected)",
                      e.steps, e.rhs_evals, e.newton_iterations, e.jacobian_evals,
                      e.rejected_steps, st.steps, st.rhs_evals, st.newton_iterations,
                      st.jacobian_evals, st.rejected_steps);
        return buf;
    }
    return "";
}

// ---------------------------------------------------------------- summary

// One model/method pair: CPU ns per call of each kind of run ("generated"
// and one or more engine configurations), and the outcome of the bits check.
struct Row {
    std::map<std::string, double> ns;
    std::string mismatch;
    bool checked = false;
};

// The kinds of run in order of first appearance; every kind but "generated"
// gets a time column and a ratio column in the summary.
std::vector<std::string>& kinds() {
    static std::vector<std::string> k;
    return k;
}

std::map<std::string, Row>& rows() {
    static std::map<std::string, Row> r;
    return r;
}
std::vector<std::string>& row_order() {
    static std::vector<std::string> o;
    return o;
}
std::vector<std::pair<std::string, double>>& load_notes() {
    static std::vector<std::pair<std::string, double>> n;
    return n;
}

Row& row(const std::string& key) {
    auto [it, fresh] = rows().try_emplace(key);
    if (fresh) row_order().push_back(key);
    return it->second;
}

template <class M>
void bm_engine(benchmark::State& state, velmo_gen::Method method, bool interpreter) {
    std::uint64_t rhs = 0;
    for (auto _ : state) {
        auto r = run_engine<M>(method, interpreter);
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            return;
        }
        rhs = r.value().stats.rhs_evals;
        benchmark::DoNotOptimize(r.value().x.data());
    }
    state.counters["rhs_evals"] = static_cast<double>(rhs);
}

// The states straight into a buffer that outlives the calls, like the
// generated run's: the integration without the allocation of a result.
template <class M>
void bm_engine_into(benchmark::State& state, velmo_gen::Method method) {
    const Scenario& sc = scenario<M>();
    std::vector<double> xs(M::n_points * M::n_states);
    const velmo::Trajectory out{std::span<double>(xs), {}};
    for (auto _ : state) {
        auto r = velmo::simulate_into(sc.model, M::x0, sc.t, scenario_inputs<M>(),
                                      engine_method(method), no_recording(), out);
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(xs.data());
    }
    auto whole = run_engine<M>(method);
    if (!whole || !std::equal(xs.begin(), xs.end(), whole.value().x.begin(), whole.value().x.end()))
        state.SkipWithError("not the bits of simulate");
}

bool never_stop(void*) noexcept { return false; }

// What watching for Ctrl-C costs the checkpoints.
template <class M>
void bm_engine_watched(benchmark::State& state, velmo_gen::Method method) {
    velmo::Cancellation cancel(&never_stop, nullptr, std::chrono::milliseconds(25));
    for (auto _ : state) {
        auto r = run_engine<M>(method, false, &cancel);
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(r.value().x.data());
    }
}

template <class M>
void bm_generated(benchmark::State& state, velmo_gen::Method method, std::string key) {
    Row& rw = row(key);
    rw.checked = true;
    rw.mismatch = compare<M>(method);
    if (!rw.mismatch.empty()) {
        std::fprintf(stderr, "\n*** MISMATCH %s: %s\n\n", key.c_str(), rw.mismatch.c_str());
        state.SkipWithError(("not the engine's bits: " + rw.mismatch).c_str());
        return;
    }
    std::vector<double> xs;
    velmo_gen::Stats st;
    for (auto _ : state) {
        if (!run_generated<M>(method, xs, st)) {
            state.SkipWithError("generated run failed");
            return;
        }
        benchmark::DoNotOptimize(xs.data());
    }
    state.counters["same_bits"] = 1.0;
}

void bm_load(benchmark::State& state, const char* path, velmo::Backend backend) {
    const std::string text = read_file(path);
    std::size_t programs = 0;
    for (auto _ : state) {
        auto m = velmo::Model::from_json(text, velmo::LoadOptions{backend});
        if (!m) {
            state.SkipWithError(m.error().message.c_str());
            return;
        }
        const velmo::Model& mm = m.value();
        programs = mm.rhs_programs().size() + 1 + mm.grad_h_programs().size() +
                   mm.port_output_programs().size() + mm.port_value_programs().size() +
                   mm.output_programs().size() +
                   (mm.jacobian_programs() ? mm.jacobian_programs()->size() : 0);
        benchmark::DoNotOptimize(&mm);
    }
    state.counters["expressions"] = static_cast<double>(programs);
    state.counters["bytes"] = static_cast<double>(text.size());
}

template <class M>
void register_model() {
    for (const char* name : M::methods) {
        velmo_gen::Method method;
        if (!velmo_gen::parse_method(name, method)) {
            std::fprintf(stderr, "%s: unknown method %s in its scenario\n", M::name, name);
            std::exit(2);
        }
        const std::string key = std::string(M::name) + "/" + name;
        row(key);
        // The last path element names the kind of run. Another engine
        // configuration is one more registration under a name of its own: the
        // summary gives every kind but "generated" a column and a ratio.
        benchmark::RegisterBenchmark(("simulate/" + key + "/engine").c_str(), bm_engine<M>, method,
                                     false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("simulate/" + key + "/interpreter").c_str(), bm_engine<M>,
                                     method, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("simulate/" + key + "/into").c_str(), bm_engine_into<M>,
                                     method)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("simulate/" + key + "/watched").c_str(),
                                     bm_engine_watched<M>, method)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("simulate/" + key + "/generated").c_str(), bm_generated<M>,
                                     method, key)
            ->Unit(benchmark::kMillisecond);
    }
}

// Collects the per-iteration times of the simulate pairs for the summary:
// the best repetition of each. CPU time of the benchmark thread, not wall
// time: the machines this runs on are shared, and a single-threaded run's CPU
// time is what others disturb least; the best of several repetitions is the
// one they disturbed least.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& r : reports) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const std::string name = r.benchmark_name();
            const double ns = r.cpu_accumulated_time / static_cast<double>(r.iterations) * 1e9;
            if (name.rfind("load/", 0) == 0) {
                auto it = std::find_if(load_notes().begin(), load_notes().end(),
                                       [&](const auto& note) { return note.first == name; });
                if (it == load_notes().end()) {
                    load_notes().emplace_back(name, ns);
                } else {
                    it->second = std::min(it->second, ns);
                }
                continue;
            }
            const auto slash = name.rfind('/');
            if (name.rfind("simulate/", 0) != 0 || slash == std::string::npos) continue;
            Row& rw = row(name.substr(9, slash - 9));
            const std::string kind = name.substr(slash + 1);
            if (std::find(kinds().begin(), kinds().end(), kind) == kinds().end())
                kinds().push_back(kind);
            auto [it, fresh] = rw.ns.emplace(kind, ns);
            if (!fresh) it->second = std::min(it->second, ns);
        }
        ConsoleReporter::ReportRuns(reports);
    }
};

int print_summary() {
    // A fixed column order: interleaved repetitions report in random order.
    const std::vector<std::string> preferred = {"engine", "interpreter", "into", "watched"};
    std::vector<std::string> engines;
    for (const std::string& k : preferred)
        if (std::find(kinds().begin(), kinds().end(), k) != kinds().end()) engines.push_back(k);
    for (const std::string& k : kinds())
        if (k != "generated" && std::find(engines.begin(), engines.end(), k) == engines.end())
            engines.push_back(k);
    std::printf("\nCPU time per simulate call (no recording), ms, best repetition; ratio = engine / generated\n");
    std::printf("%-24s %12s", "model/method", "generated");
    for (const std::string& e : engines) std::printf(" %12s %8s", e.c_str(), "ratio");
    std::printf("  same bits\n");
    int mismatches = 0;
    for (const std::string& key : row_order()) {
        Row& r = rows()[key];
        if (!r.mismatch.empty()) ++mismatches;
        if (!r.checked) continue;
        const double gen = r.ns["generated"];
        std::printf("%-24s %12.3f", key.c_str(), gen * 1e-6);
        for (const std::string& e : engines) {
            const double ns = r.ns[e];
            std::printf(" %12.3f %7.2fx", ns * 1e-6, gen > 0 ? ns / gen : 0.0);
        }
        std::printf("  %s\n", r.mismatch.empty() ? "yes" : "NO");
    }
    std::printf("\nCPU time per Model::from_json, best repetition\n");
    for (const auto& [name, ns] : load_notes()) std::printf("%-40s %.3f ms\n", name.c_str(), ns * 1e-6);
    if (mismatches > 0)
        std::printf("\n*** %d model/method pair(s) differ from the engine's bits\n", mismatches);
    return mismatches;
}

}  // namespace

int main(int argc, char** argv) {
#define VELMO_REGISTER(M) register_model<velmo_gen::M>();
    VELMO_GENERATED_MODELS(VELMO_REGISTER)
#undef VELMO_REGISTER
#define VELMO_REGISTER_LOAD(M) \
    benchmark::RegisterBenchmark("load/" #M, bm_load, velmo_gen::M::document, velmo::Backend::Native) \
        ->Unit(benchmark::kMillisecond);
    VELMO_GENERATED_MODELS(VELMO_REGISTER_LOAD)
#undef VELMO_REGISTER_LOAD
    benchmark::RegisterBenchmark("load/" VELMO_LOAD_DOCUMENT_NAME, bm_load, VELMO_LOAD_DOCUMENT,
                                 velmo::Backend::Native)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("load/" VELMO_LOAD_DOCUMENT_NAME "/interpreter", bm_load,
                                 VELMO_LOAD_DOCUMENT, velmo::Backend::Interpreter)
        ->Unit(benchmark::kMillisecond);

    // Ten repetitions of at least 0.1 s each, interleaved at random across
    // all benchmarks, unless the command line says otherwise: the summary
    // takes the best of them. Interleaved, the engine and the generated code
    // meet the same slow spells of a shared machine, so their ratio holds
    // from run to run where back-to-back repetitions let it swing by a third.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=10", min_time = "--benchmark_min_time=0.1",
                interleave = "--benchmark_enable_random_interleaving=true";
    auto given = [&](const char* flag) {
        return std::any_of(args.begin(), args.end(),
                           [&](const char* a) { return std::string(a).rfind(flag, 0) == 0; });
    };
    if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, reps.data());
    if (!given("--benchmark_min_time")) args.insert(args.begin() + 1, min_time.data());
    if (!given("--benchmark_enable_random_interleaving"))
        args.insert(args.begin() + 1, interleave.data());
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return print_summary() > 0 ? 1 : 0;
}

// 256-run batches of every benchmark model and method (their scenarios in
// benchmarks/models/scenarios.json, each run with its own initial state and
// parameters), with runs in lockstep at the processor's width and one at a
// time. Compare the two times of a model and method as a ratio of one run of
// this program. The counter left_share is the share of lanes that left
// lockstep and were rerun alone.

#include <cmath>
#include <cstddef>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "json/json_value.hpp"
#include "model/model.hpp"
#include "solver/lockstep.hpp"
#include "solver/simulate.hpp"

namespace {

using namespace velmo;

// Scenario draws this many runs and batch sizes its result buffers by it, so the two stay in step.
// The benchmark labels spell the number out as text and do not follow it.
constexpr std::size_t kRuns = 256;

// Cuts three components off the compiled-in source path, so "/r/core/bench/lockstep_bench.cpp"
// becomes "/r". The source tree must still be where it was at build time. A file that cannot be
// opened gives an empty string here, and the failure shows up only in the parsing.
std::string read(const std::string& name) {
    std::string dir = __FILE__;
    for (int up = 0; up < 3; ++up) dir = dir.substr(0, dir.find_last_of("/\\"));
    std::ifstream in(dir + "/benchmarks/models/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<double> numbers(const json::Value& v) {
    std::vector<double> out;
    for (const json::Value& e : v.as_array()) out.push_back(e.number_as_double());
    return out;
}

// A scenario's model, grid, inputs and 256 perturbed runs (as
// benchmarks/batch_vs_serial.py makes them).
struct Scenario {
    Model model;
    // rows is row-major, one row of inputs per grid point, and stays empty for a model without
    // inputs.
    std::vector<double> t, rows;
    InputInterp interp = InputInterp::Hold;
    std::vector<std::vector<double>> x0s;
    std::optional<std::vector<std::vector<double>>> params;

    // All keys looked up here must be present in the scenario, amp and omega even for a model
    // without inputs.
    explicit Scenario(const std::string& name) {
        const json::Value all = json::parse(read("scenarios.json")).value();
        const json::Value& sc = *all.find(name);
        model = Model::from_json(read(sc.find("document")->as_string())).value();
        const std::size_t n = static_cast<std::size_t>(sc.find("n_points")->number_as_double());
        const double t_end = sc.find("t_end")->number_as_double();
        // Dividing by n - 1 puts both ends on the grid, which needs at least two points: t_end 10
        // with 5 points gives 0, 2.5, 5, 7.5, 10.
        for (std::size_t i = 0; i < n; ++i)
            t.push_back(t_end * static_cast<double>(i) / static_cast<double>(n - 1));
        const std::vector<double> amp = numbers(*sc.find("amp")),
                                  omega = numbers(*sc.find("omega"));
        if (model.n_inputs() > 0) {
            // Time is the outer loop because a row holds the inputs of one instant. omega needs at
            // least as many entries as amp.
            for (double ti : t)
                for (std::size_t j = 0; j < amp.size(); ++j)
                    rows.push_back(amp[j] * std::sin(omega[j] * ti));
        }
        interp =
            sc.find("interp")->as_string() == "linear" ? InputInterp::Linear : InputInterp::Hold;
        const std::vector<double> x0 = numbers(*sc.find("x0"));
        // The fixed seed gives both variants of a benchmark the same runs. States and parameters
        // draw from one generator in turn, so another draw order changes all later runs.
        std::mt19937_64 rng(12345);
        std::uniform_real_distribution<double> scale(0.9, 1.1), shift(-0.01, 0.01), ps(0.95, 1.05);
        params.emplace();
        for (std::size_t r = 0; r < kRuns; ++r) {
            std::vector<double> x(x0.size());
            // The shift moves states that start at zero too, which scaling alone would leave equal
            // in all runs. A start of 1 lands between about 0.89 and 1.11.
            for (std::size_t k = 0; k < x.size(); ++k) x[k] = x0[k] * scale(rng) + shift(rng);
            x0s.push_back(x);
            std::vector<double> p(model.param_values());
            for (double& v : p) v *= ps(rng);
            params->push_back(p);
        }
    }
};

// Keeps only the scenario used last, so neighbouring benchmarks of one model share its parsing and
// its runs, all outside the timed loop.
void batch(benchmark::State& state, const char* name, SolverMethod method, bool lockstep) {
    static std::optional<Scenario> cached;
    static std::string cached_name;
    if (cached_name != name) {
        cached.emplace(name);
        cached_name = name;
    }
    Scenario& s = *cached;
    // The width is a setting outside the call to simulate_batch_into, so it must be set before the
    // loop and put back at the end.
    set_lockstep_width(lockstep ? -1 : 0);
    InputSeries inputs;
    if (!s.rows.empty()) inputs.rows = std::span<const double>(s.rows);
    inputs.interp = s.interp;
    SolverOptions options;
    options.record_outputs = false;
    const std::size_t n = static_cast<std::size_t>(s.model.n_states());
    // Allocated once before timing: one state vector and one energy value per run and grid point.
    std::vector<double> x(kRuns * s.t.size() * n), energy(kRuns * s.t.size());
    // The counts run on across benchmarks, so only the difference around the loop belongs to this
    // one.
    const LockstepCounts before = lockstep_counts();
    for (auto _ : state) {
        auto r =
            simulate_batch_into(s.model, s.x0s, s.params, s.t, inputs, method, options, x, energy);
        if (!r.ok()) state.SkipWithError(r.error().display().c_str());
    }
    const LockstepCounts after = lockstep_counts();
    const double lanes = static_cast<double>(after.lanes - before.lanes);
    // With no lanes counted the share is 0 instead of 0/0. For example, 8 of 256 lanes leaving
    // gives 0.03125.
    state.counters["left_share"] =
        lanes > 0 ? static_cast<double>(after.left - before.left) / lanes : 0.0;
    set_lockstep_width(-1);
}

struct Entry {
    const char* model;
    SolverMethod method;
};

// Rows of one model stand together because batch rebuilds its scenario whenever the name changes.
const Entry kEntries[] = {
    {"duffing", SolverMethod::Euler},
    {"duffing", SolverMethod::Rk4},
    {"duffing", SolverMethod::Rk45},
    {"duffing", SolverMethod::Midpoint},
    {"chain40", SolverMethod::Euler},
    {"chain40", SolverMethod::Rk4},
    {"chain40", SolverMethod::Rk45},
    {"chain40", SolverMethod::Midpoint},
    {"clipper", SolverMethod::Euler},
    {"clipper", SolverMethod::Rk4},
    {"clipper", SolverMethod::Rk45},
    {"clipper", SolverMethod::Midpoint},
    {"vdp_stiff", SolverMethod::Midpoint},
    {"pendulum_chain", SolverMethod::Rk4},
    {"pendulum_chain", SolverMethod::Midpoint},
};

// Registration happens while this constant is initialized. The two variants of an entry are
// registered one after the other, so the times to compare stand side by side.
const bool registered = [] {
    for (const Entry& e : kEntries) {
        for (bool lockstep : {true, false}) {
            const std::string label = std::string("batch256/") + e.model + "/" +
                                      solver_method_name(e.method) +
                                      (lockstep ? "/lockstep" : "/one_at_a_time");
            // One iteration is one whole batch. Both repetitions are reported singly, which shows
            // the spread between them.
            benchmark::RegisterBenchmark(label.c_str(), batch, e.model, e.method, lockstep)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(2)
                ->ReportAggregatesOnly(false);
        }
    }
    return true;
}();

}  // namespace

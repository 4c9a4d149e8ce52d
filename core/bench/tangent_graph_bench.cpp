// Cost of exact parameter derivatives of a right-hand side against the
// n_params + 1 evaluations that differences of it take, for every shared
// benchmark model. Both run in the same loop, batch after batch, so that
// they meet the same slow spells, and each is timed in the processor time of
// its thread, which a shared machine disturbs less than the clock on the
// wall. The counters are ratios of their times:
//   vs_differences  one derivative-graph evaluation (values, and J_x S + J_p
//                   for all parameters) over n_params + 1 right-hand sides
//   per_direction   the derivative graph's cost beyond the values, per
//                   parameter, in right-hand-side evaluations

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "expr/tangent_graph.hpp"
#include "model/model.hpp"

namespace {

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::string read_model(const std::string& name) {
    std::ifstream in(std::string(VELMO_BENCH_MODELS_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void derivatives_vs_differences(benchmark::State& state, const char* file) {
    auto loaded = velmo::Model::from_json(read_model(file));
    if (!loaded.ok()) throw std::runtime_error(loaded.error().message);
    const velmo::Model& m = *loaded;
    const std::size_t n = m.n_states(), np = m.n_params();
    std::vector<velmo::Direction> dirs;
    for (std::size_t j = 0; j < np; ++j) dirs.push_back(velmo::Direction{true, j, {}});
    const velmo::CompiledGroup tangents(velmo::tangent_graph(m.code().rhs.graph(), n, dirs),
                                        velmo::Backend::Native);
    const velmo::CompiledGroup& rhs = m.code().rhs;

    std::vector<double> x(n * (1 + np)), u(m.n_inputs() + 1, 0.3), p = m.param_values();
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.01 * static_cast<double>(i % 17) - 0.05;
    std::vector<double> out(n * (1 + np)), scratch(std::max(tangents.scratch_len(), rhs.scratch_len()));
    const velmo::EvalArgs args{x.data(), u.data(), p.data(), 0.5};

    constexpr int kBatch = 200;
    double t_rhs = 0.0, t_tan = 0.0;
    for (auto _ : state) {
        const double t0 = thread_seconds();
        for (int b = 0; b < kBatch; ++b) {
            for (std::size_t j = 0; j <= np; ++j) rhs.run(args, out.data(), scratch.data());
            benchmark::DoNotOptimize(out.data());
        }
        const double t1 = thread_seconds();
        for (int b = 0; b < kBatch; ++b) {
            tangents.run(args, out.data(), scratch.data());
            benchmark::DoNotOptimize(out.data());
        }
        const double t2 = thread_seconds();
        t_rhs += t1 - t0;
        t_tan += t2 - t1;
    }
    const double one_rhs = t_rhs / static_cast<double>(np + 1);
    state.counters["vs_differences"] = t_tan / t_rhs;
    state.counters["per_direction"] = (t_tan - one_rhs) / one_rhs / static_cast<double>(np);
    state.counters["graph_nodes"] = static_cast<double>(tangents.graph().nodes().size());
    state.counters["rhs_nodes"] = static_cast<double>(rhs.graph().nodes().size());
}

BENCHMARK_CAPTURE(derivatives_vs_differences, duffing, "duffing.json");
BENCHMARK_CAPTURE(derivatives_vs_differences, chain40, "chain40.json");
BENCHMARK_CAPTURE(derivatives_vs_differences, clipper, "clipper.json");
BENCHMARK_CAPTURE(derivatives_vs_differences, vdp_stiff, "vdp_stiff.json");
BENCHMARK_CAPTURE(derivatives_vs_differences, pendulum_chain, "pendulum_chain.json");

}  // namespace

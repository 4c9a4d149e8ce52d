// Four points of a graph of a model, its right-hand side (rhs4/...) or its
// traced whole rk4 step (rk4step4/...): the scalar
// machine code called four times against one call of lane code (4 lanes in
// AVX, or 2 calls of 2 lanes in SSE2), and the same for the interpreter.
// Compare the times of one run as ratios; every variant computes the same
// bits.

#include <cstddef>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "expr/compiled_group.hpp"
#include "model/model.hpp"
#include "solver/step_code.hpp"

namespace {

using velmo::CompiledGroup;
using velmo::Graph;
using velmo::GraphNode;
using velmo::OpCode;
using velmo::Source;

std::string model_text(const std::string& name) {
    std::string dir = __FILE__;
    for (int up = 0; up < 3; ++up) dir = dir.substr(0, dir.find_last_of("/\\"));
    std::ifstream in(dir + "/benchmarks/models/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct AlignedFree {
    void operator()(double* p) const { ::operator delete(p, std::align_val_t{32}); }
};
using Doubles = std::unique_ptr<double, AlignedFree>;
Doubles doubles(std::size_t n, double v) {
    Doubles d(static_cast<double*>(::operator new((n + 1) * sizeof(double), std::align_val_t{32})));
    for (std::size_t i = 0; i <= n; ++i) d.get()[i] = v + 0.01 * static_cast<double>(i % 7);
    return d;
}

enum class Which { Rhs, Rk4Step };

const CompiledGroup* group_of(const velmo::Model& model, Which which) {
    if (which == Which::Rhs) return &model.code().rhs;
    // The step of the richest input source the model has code for (a model
    // without inputs has only the absent one).
    for (auto source : {velmo::InputSource::Interpolated, velmo::InputSource::Absent}) {
        velmo::EvalWorkspace unused;  // the benchmark sizes its own lane scratch
        if (const CompiledGroup* g = velmo::step_code<velmo::Rk4Method>(model, source, unused)) return g;
    }
    return nullptr;
}

// A model's group with room for 4 lanes of everything it reads.
struct Case {
    velmo::Model model;
    const CompiledGroup* rhs;
    std::size_t nx = 0, nu = 0, np = 0;
    Doubles x, u, p, t, out, scratch;

    Case(const std::string& file, velmo::Backend backend, Which which)
        : model(std::move(velmo::Model::from_json(model_text(file), {backend})).value()),
          rhs(group_of(model, which)) {
        if (rhs == nullptr) return;
        for (const GraphNode& g : rhs->graph().nodes()) {
            if (g.op != OpCode::Ref) continue;
            const std::size_t n = static_cast<std::size_t>(g.index) + 1;
            if (g.source == Source::State) nx = std::max(nx, n);
            if (g.source == Source::Input) nu = std::max(nu, n);
            if (g.source == Source::Param) np = std::max(np, n);
        }
        x = doubles(4 * nx, 0.3), u = doubles(4 * nu, 0.2), p = doubles(4 * np, 1.1);
        t = doubles(4, 0.5);
        out = doubles(4 * rhs->graph().outputs().size(), 0.0);
        scratch = doubles(4 * rhs->graph().nodes().size(), 0.0);
    }
};

const char* const kModels[] = {"duffing.json", "chain40.json", "clipper.json", "vdp_stiff.json",
                               "pendulum_chain.json"};

void scalar_x4(benchmark::State& state, const char* file, velmo::Backend backend, Which which) {
    Case c(file, backend, which);
    if (c.rhs == nullptr) {
        state.SkipWithError("the model has no such graph");
        return;
    }
    for (auto _ : state) {
        for (std::size_t l = 0; l < 4; ++l) {
            c.rhs->run(velmo::EvalArgs{c.x.get() + l * c.nx, c.u.get() + l * c.nu, c.p.get() + l * c.np,
                                       c.t.get()[l]},
                       c.out.get() + l * c.rhs->graph().outputs().size(), c.scratch.get());
        }
        benchmark::DoNotOptimize(c.out.get()[0]);
    }
}

template <int W>
void lanes(benchmark::State& state, const char* file, velmo::Backend backend, Which which) {
    Case c(file, backend, which);
    const CompiledGroup* g = c.rhs;
    if (g == nullptr) {
        state.SkipWithError("the model has no such graph");
        return;
    }
    CompiledGroup::compile_lanes_together(std::span<const CompiledGroup* const>(&g, 1), W);
    if (backend == velmo::Backend::Native && !g->lane_native(W)) {
        state.SkipWithError("no lane code of this width here");
        return;
    }
    for (auto _ : state) {
        for (int half = 0; half < 4 / W; ++half) {
            const std::size_t o = static_cast<std::size_t>(half * W);
            const velmo::LaneArgs<W> args{c.x.get() + o * c.nx, c.u.get() + o * c.nu, c.p.get() + o * c.np,
                                          c.t.get() + o};
            g->run_lanes<W>(args, c.out.get(), c.scratch.get());
        }
        benchmark::DoNotOptimize(c.out.get()[0]);
    }
}

const int kRegistered = [] {
    for (const char* file : kModels) {
        const std::string name = std::string(file).substr(0, std::string(file).find('.'));
        for (auto [backend, tag] : {std::pair{velmo::Backend::Native, "code"},
                                    std::pair{velmo::Backend::Interpreter, "interp"}}) {
            const std::string rhs = "rhs4/" + name + "/" + tag;
            benchmark::RegisterBenchmark((rhs + "/scalar_x4").c_str(), scalar_x4, file, backend, Which::Rhs);
            benchmark::RegisterBenchmark((rhs + "/lanes2_x2").c_str(), lanes<2>, file, backend, Which::Rhs);
            benchmark::RegisterBenchmark((rhs + "/lanes4").c_str(), lanes<4>, file, backend, Which::Rhs);
        }
        // Whole steps exist as machine code only, and only for small models.
        const auto backend = velmo::Backend::Native;
        const std::string step = "rk4step4/" + name + "/code";
        benchmark::RegisterBenchmark((step + "/scalar_x4").c_str(), scalar_x4, file, backend, Which::Rk4Step);
        benchmark::RegisterBenchmark((step + "/lanes2_x2").c_str(), lanes<2>, file, backend, Which::Rk4Step);
        benchmark::RegisterBenchmark((step + "/lanes4").c_str(), lanes<4>, file, backend, Which::Rk4Step);
    }
    return 0;
}();

}  // namespace

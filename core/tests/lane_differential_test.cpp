// Lanes against the scalar interpreter: for graphs of random programs with
// every operator, for the groups of the benchmark models and for their traced
// whole steps, every lane of the lane interpreter (Graph::eval_lanes) and of
// lane machine code (CompiledGroup::run_lanes) must be the bits Graph::eval
// gives on that lane's values alone. Lanes hold different values: special
// ones (NaN, infinities, signed zeros, knots of the piecewise tables) in some
// lanes and not in others, so that a selection or a call that mixed lanes up
// would show.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expr/compiled_group.hpp"
#include "expr/graph.hpp"
#include "model/model.hpp"
#include "random_programs.hpp"

namespace velmo {
namespace {

using testing::kSpecial;
using testing::kTables;
using testing::same_bits;
using testing::show;

// Lane arrays are 32-byte aligned by contract.
struct AlignedDoubles {
    struct Free {
        void operator()(double* p) const { ::operator delete(p, std::align_val_t{32}); }
    };
    explicit AlignedDoubles(std::size_t n)
        : data(static_cast<double*>(::operator new(std::max<std::size_t>(n, 1) * sizeof(double),
                                                   std::align_val_t{32}))),
          size(n) {}
    std::unique_ptr<double, Free> data;
    std::size_t size;
    double* get() const { return data.get(); }
    void fill(double v) const { std::fill(get(), get() + size, v); }
};

// How many values of each source a graph reads.
struct Extents {
    std::size_t x = 0, u = 0, p = 0;
};

Extents extents_of(const Graph& graph) {
    Extents e;
    for (const GraphNode& g : graph.nodes()) {
        if (g.op != OpCode::Ref) continue;
        const std::size_t n = static_cast<std::size_t>(g.index) + 1;
        if (g.source == Source::State) e.x = std::max(e.x, n);
        if (g.source == Source::Input) e.u = std::max(e.u, n);
        if (g.source == Source::Param) e.p = std::max(e.p, n);
    }
    return e;
}

// One lane's values: x, u, p, then t.
using Point = std::vector<double>;

// Points whose every value is drawn from the special values or a plain range,
// each on its own: lanes differ in which of their values are special.
std::vector<Point> mixed_points(std::mt19937_64& rng, std::size_t len, int count) {
    std::uniform_real_distribution<double> plain(-3.0, 3.0);
    std::vector<Point> points;
    for (int i = 0; i < count; ++i) {
        Point p;
        for (std::size_t s = 0; s < len; ++s)
            p.push_back(rng() % 3 == 0 ? plain(rng) : kSpecial[rng() % std::size(kSpecial)]);
        points.push_back(std::move(p));
    }
    return points;
}

// Groups of W points alike but for one value of one lane, which is special:
// the other lanes must not see it.
std::vector<Point> one_odd_lane(std::mt19937_64& rng, std::size_t len, int width, int groups) {
    std::uniform_real_distribution<double> plain(0.05, 2.5);
    std::vector<Point> points;
    for (int g = 0; g < groups; ++g) {
        Point base;
        for (std::size_t s = 0; s < len; ++s) base.push_back(plain(rng));
        const int odd_lane = g % width;
        for (int l = 0; l < width; ++l) {
            Point p = base;
            if (l == odd_lane) p[rng() % len] = kSpecial[static_cast<std::size_t>(g) % std::size(kSpecial)];
            points.push_back(std::move(p));
        }
    }
    return points;
}

// Every lane of both lane evaluators of `group`, W points at a time, against
// Graph::eval of each point. `machine_code`: whether run_lanes must have run
// machine code.
template <int W>
void check_lanes(const CompiledGroup& group, const std::vector<Point>& points, const std::string& label) {
    const Graph& graph = group.graph();
    const Extents e = extents_of(graph);
    const std::size_t n_out = graph.outputs().size(), n_nodes = graph.nodes().size();
    AlignedDoubles x(e.x * W), u(e.u * W), p(e.p * W), t(W);
    AlignedDoubles interp_out(n_out * W), code_out(n_out * W);
    AlignedDoubles interp_scratch(n_nodes * W), code_scratch(group.lane_scratch_len(W));
    std::vector<double> want(n_out * W), one_out(n_out), one_scratch(n_nodes);
    for (std::size_t first = 0; first + W <= points.size(); first += W) {
        for (int l = 0; l < W; ++l) {
            const Point& pt = points[first + static_cast<std::size_t>(l)];
            for (std::size_t k = 0; k < e.x; ++k) x.get()[k * W + l] = pt[k];
            for (std::size_t k = 0; k < e.u; ++k) u.get()[k * W + l] = pt[e.x + k];
            for (std::size_t k = 0; k < e.p; ++k) p.get()[k * W + l] = pt[e.x + e.u + k];
            t.get()[l] = pt[e.x + e.u + e.p];
            const EvalArgs one{pt.data(), pt.data() + e.x, pt.data() + e.x + e.u, pt[e.x + e.u + e.p]};
            graph.eval(one, one_out.data(), one_scratch.data());
            for (std::size_t k = 0; k < n_out; ++k) want[k * W + l] = one_out[k];
        }
        const LaneArgs<W> args{x.get(), u.get(), p.get(), t.get()};
        graph.eval_lanes<W>(args, interp_out.get(), interp_scratch.get());
        // The machine code's scratch starts full of a marker, so that a value
        // it forgot to compute cannot pass for one left by another evaluator.
        code_scratch.fill(-12345.678);
        code_out.fill(-98765.4321);
        group.run_lanes<W>(args, code_out.get(), code_scratch.get());
        for (std::size_t k = 0; k < n_out; ++k) {
            for (int l = 0; l < W; ++l) {
                const std::size_t at = k * W + static_cast<std::size_t>(l);
                ASSERT_TRUE(same_bits(want[at], interp_out.get()[at]))
                    << label << " W=" << W << " output " << k << " lane " << l << " of point "
                    << first + static_cast<std::size_t>(l) << ": lane interpreter "
                    << show(interp_out.get()[at]) << ", scalar " << show(want[at]);
                ASSERT_TRUE(same_bits(want[at], code_out.get()[at]))
                    << label << " W=" << W << " output " << k << " lane " << l << " of point "
                    << first + static_cast<std::size_t>(l) << ": "
                    << (group.lane_native(W) ? "lane machine code " : "run_lanes ")
                    << show(code_out.get()[at]) << ", scalar " << show(want[at]);
            }
        }
    }
}

// Whether lane code of this width can be had here; the caller skips what
// needs it otherwise.
bool lane_code_expected(int width) {
    return NativeCode::available() && (width == 2 || NativeCode::has_avx2());
}

void compile_lanes(const CompiledGroup& group, int width) {
    const CompiledGroup* g = &group;
    CompiledGroup::compile_lanes_together(std::span<const CompiledGroup* const>(&g, 1), width);
}

template <int W>
void check_width(const CompiledGroup& group, const std::vector<Point>& points, const std::string& label) {
    compile_lanes(group, W);
    if (group.native()) {
        ASSERT_EQ(lane_code_expected(W), group.lane_native(W)) << label << " W=" << W;
    } else {
        ASSERT_FALSE(group.lane_native(W)) << label << ": lane code for a group left to the interpreter";
    }
    check_lanes<W>(group, points, label);
}

void check_both_widths(const CompiledGroup& group, std::mt19937_64& rng, int count, const std::string& label) {
    const Extents e = extents_of(group.graph());
    const std::size_t len = e.x + e.u + e.p + 1;
    std::vector<Point> points = mixed_points(rng, len, count);
    const std::vector<Point> odd = one_odd_lane(rng, len, 4, count / 4 + 4);
    points.insert(points.end(), odd.begin(), odd.end());
    check_width<2>(group, points, label);
    if (::testing::Test::HasFatalFailure()) return;
    check_width<4>(group, points, label);
}

struct GraphShape {
    const char* name;
    int groups;
    int programs;
    int depth;
    SlotLayout layout;
};

class LaneDifferential : public ::testing::TestWithParam<GraphShape> {};

TEST_P(LaneDifferential, EveryLaneIsTheScalarGraph) {
    const GraphShape& shape = GetParam();
    const std::uint64_t len = shape.layout.n_states + shape.layout.n_inputs + shape.layout.n_params + 1;
    testing::RandomPrograms gen{std::mt19937_64(20261218), len, {}};
    std::mt19937_64 point_rng(7);
    for (int g = 0; g < shape.groups; ++g) {
        gen.pool.clear();
        GraphBuilder builder(shape.layout);
        for (int i = 0; i < shape.programs; ++i) builder.add(gen.program(shape.depth));
        const CompiledGroup group(builder.finish(), Backend::Native);
        check_both_widths(group, point_rng, 12, std::string(shape.name) + " graph " + std::to_string(g));
        if (HasFatalFailure()) return;
    }
    if (!lane_code_expected(4)) GTEST_SKIP() << "no AVX2 here: lane machine code of width 4 not checked";
}

// As the scalar code's differential test: small graphs cover the operators
// one by one, wide and crowded ones spill and reload, deep ones nest calls
// inside live values (each lane's call between spills and reloads).
INSTANTIATE_TEST_SUITE_P(
    Shapes, LaneDifferential,
    ::testing::Values(GraphShape{"single", 300, 1, 3, {2, 1, 1}},
                      GraphShape{"small", 100, 4, 4, {3, 1, 2}},
                      GraphShape{"wide", 10, 60, 5, {20, 4, 8}},
                      GraphShape{"deep", 20, 6, 9, {4, 2, 2}},
                      GraphShape{"crowded", 2, 250, 4, {6, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each operator alone, its operands read from the lanes, on every pair of
// special values placed in different lanes.
TEST(LaneOperators, EveryOperatorOnSpecialValuesInEveryLane) {
    const SlotLayout layout{3, 0, 0};
    GraphBuilder builder(layout);
    for (std::size_t i = 2; i < kOperatorCount; ++i) {
        const auto op = static_cast<OpCode>(i);
        std::vector<Instruction> ins;
        for (int k = 0; k < arity(op); ++k) ins.push_back(Instruction::ref(static_cast<std::uint64_t>(k)));
        ins.push_back(op == OpCode::Pw ? Instruction::pw(1) : Instruction::plain(op));
        builder.add(std::move(Program::from_parts(ins, kTables)).value());
    }
    const CompiledGroup group(builder.finish(), Backend::Native);
    std::vector<Point> points;
    for (double a : kSpecial)
        for (double b : kSpecial)
            for (double c : {0.0, -0.0, testing::kNaN, 1.0}) points.push_back(Point{c, a, b, 0.0});
    check_width<2>(group, points, "operators");
    if (HasFatalFailure()) return;
    check_width<4>(group, points, "operators");
}

// The piecewise search in every lane: the lanes of a group hold x values
// that land in different segments (knots, their neighbours, the special
// values), as each lane searches on its own.
TEST(LaneOperators, PiecewiseSearchAtAndBetweenEveryKnotInEveryLane) {
    const std::vector<PiecewiseTable> tables = testing::searched_tables();
    GraphBuilder builder(SlotLayout{3, 0, 0});
    for (const std::vector<Instruction>& ins : testing::searches_of(tables.size()))
        builder.add(std::move(Program::from_parts(ins, tables)).value());
    const CompiledGroup group(builder.finish(), Backend::Native);
    const std::vector<double> xs = testing::search_points(tables);
    std::vector<Point> points;
    // Neighbouring points go to different lanes, and each point meets
    // different companions in the second pass.
    for (std::size_t stride : {1, 7})
        for (std::size_t i = 0; i < xs.size(); ++i) points.push_back(Point{xs[(i * stride) % xs.size()], 1.5, -0.25, 0.0});
    check_width<2>(group, points, "piecewise");
    if (HasFatalFailure()) return;
    check_width<4>(group, points, "piecewise");
}

// The max and min instructions of a where over its own comparison, with
// different special values in every lane.
TEST(LaneOperators, ComparisonsThatPickTheirOwnOperandsInEveryLane) {
    GraphBuilder builder(SlotLayout{3, 0, 0});
    for (const std::vector<Instruction>& ins : testing::comparisons_that_pick())
        builder.add(std::move(Program::from_parts(ins, kTables)).value());
    const CompiledGroup group(builder.finish(), Backend::Native);
    std::vector<Point> points;
    for (double a : kSpecial)
        for (double b : kSpecial)
            for (double c : {0.0, -0.0, testing::kNaN, 1.0, -2.5}) points.push_back(Point{a, b, c, 0.0});
    check_width<2>(group, points, "picking comparisons");
    if (HasFatalFailure()) return;
    check_width<4>(group, points, "picking comparisons");
}

// The directory of the benchmark models, from this file's place in the tree.
std::string bench_model_text(const std::string& name) {
    std::string dir = __FILE__;
    for (int up = 0; up < 3; ++up) dir = dir.substr(0, dir.find_last_of("/\\"));
    std::ifstream in(dir + "/benchmarks/models/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every group of a loaded model: the document's functions, the records that
// loading compiled, and every traced whole step (made here on first use).
std::vector<std::pair<std::string, const CompiledGroup*>> groups_of(const Model& model) {
    const ModelCode& c = model.code();
    std::vector<std::pair<std::string, const CompiledGroup*>> groups = {
        {"rhs", &c.rhs},       {"jacobian", &c.jacobian}, {"energy", &c.energy},
        {"grad_h", &c.grad_h}, {"outputs", &c.outputs},   {"ports", &c.ports},
        {"record_energy", &c.record_energy}, {"record_all", &c.record_all}};
    EvalWorkspace unused;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        if (const CompiledGroup* step = model.step_code(i, unused)) {
            groups.emplace_back("step " + std::to_string(i), step);
        }
    }
    return groups;
}

class LaneBenchModels : public ::testing::TestWithParam<const char*> {};

TEST_P(LaneBenchModels, EveryGroupAndTracedStepInLanesIsTheScalarGraph) {
    const std::string text = bench_model_text(GetParam());
    ASSERT_FALSE(text.empty()) << "cannot read benchmarks/models/" << GetParam();
    auto loaded = Model::from_json(text, LoadOptions{Backend::Native});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    const Model model = std::move(loaded).value();
    const auto groups = groups_of(model);
    // All of a model's groups in one piece of lane code, as a batch asks for them.
    std::vector<const CompiledGroup*> all;
    for (const auto& [name, g] : groups) all.push_back(g);
    bool any_step = false;
    for (int width : {2, 4}) CompiledGroup::compile_lanes_together(all, width);
    std::mt19937_64 rng(31);
    for (const auto& [name, g] : groups) {
        if (g->graph().nodes().empty()) continue;
        any_step = any_step || (name.rfind("step", 0) == 0 && g->native());
        check_both_widths(*g, rng, 24, std::string(GetParam()) + " " + name);
        if (HasFatalFailure()) return;
    }
    if (NativeCode::available()) {
        EXPECT_TRUE(any_step) << "no traced whole step was checked";
    }
    if (!lane_code_expected(4)) GTEST_SKIP() << "no AVX2 here: lane machine code of width 4 not checked";
}

INSTANTIATE_TEST_SUITE_P(Models, LaneBenchModels,
                         ::testing::Values("duffing.json", "chain40.json", "clipper.json", "vdp_stiff.json",
                                           "pendulum_chain.json"),
                         [](const auto& info) {
                             const std::string file = info.param;
                             return file.substr(0, file.find('.'));
                         });

// Batches ask for lane code on first use, from whichever threads run them:
// threads asking at once for the same groups, and running them meanwhile,
// all see the scalar bits, and the groups end with lane code.
TEST(LaneCompilation, ConcurrentRequestsAndRuns) {
    testing::RandomPrograms gen{std::mt19937_64(11), 5, {}};
    std::vector<std::unique_ptr<CompiledGroup>> groups;
    std::vector<const CompiledGroup*> all;
    for (int g = 0; g < 6; ++g) {
        GraphBuilder builder(SlotLayout{2, 1, 1});
        for (int i = 0; i < 5; ++i) builder.add(gen.program(5));
        groups.push_back(std::make_unique<CompiledGroup>(builder.finish(), Backend::Native));
        all.push_back(groups.back().get());
    }
    std::mt19937_64 rng(13);
    const std::vector<Point> points = mixed_points(rng, 5, 16);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            for (int width : {k % 2 == 0 ? 2 : 4, k % 2 == 0 ? 4 : 2}) {
                CompiledGroup::compile_lanes_together(all, width);
                for (const CompiledGroup* g : all) {
                    check_lanes<2>(*g, points, "thread " + std::to_string(k));
                    check_lanes<4>(*g, points, "thread " + std::to_string(k));
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const CompiledGroup* g : all) {
        EXPECT_EQ(g->lane_native(2), lane_code_expected(2));
        EXPECT_EQ(g->lane_native(4), lane_code_expected(4));
    }
}

// What tests choose: the width lane_width() answers, and lane code or the
// interpreter (which must still give the same bits).
TEST(LaneChoice, ForcedWidthAndInterpreter) {
    const int natural = CompiledGroup::lane_width();
    EXPECT_EQ(natural, NativeCode::has_avx2() ? 4 : 2);
    for (int w : {2, 4}) {
        CompiledGroup::choose_lanes_for_testing(w, true);
        EXPECT_EQ(CompiledGroup::lane_width(), w);
    }
    CompiledGroup::choose_lanes_for_testing(0, false);
    EXPECT_EQ(CompiledGroup::lane_width(), natural);
    GraphBuilder builder(SlotLayout{2, 0, 1});
    testing::RandomPrograms gen{std::mt19937_64(5), 4, {}};
    for (int i = 0; i < 8; ++i) builder.add(gen.program(5));
    const CompiledGroup group(builder.finish(), Backend::Native);
    std::mt19937_64 rng(3);
    const std::vector<Point> points = mixed_points(rng, 4, 16);
    compile_lanes(group, 4);
    compile_lanes(group, 2);
    EXPECT_FALSE(group.lane_native(4));
    EXPECT_FALSE(group.lane_native(2));
    check_lanes<4>(group, points, "interpreter chosen");
    check_lanes<2>(group, points, "interpreter chosen");
    // Asked again once machine code is allowed, the same group gets it.
    CompiledGroup::choose_lanes_for_testing(0, true);
    compile_lanes(group, 2);
    EXPECT_EQ(group.lane_native(2), lane_code_expected(2));
    check_lanes<2>(group, points, "machine code after the interpreter");
}

}  // namespace
}  // namespace velmo

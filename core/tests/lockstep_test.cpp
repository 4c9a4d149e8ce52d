// Batches whose runs go in lockstep, two or four at a time: every run's rows
// and energies the bits of the same run alone, every failing run the error
// it has alone, whatever the width, the method, the inputs, the model (random
// ones with every operator) and the batch size; lanes that fail, or start
// from or reach non-finite values, beside lanes that do not.

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_choice.hpp"
#include "expr/compiled_group.hpp"
#include "model/model.hpp"
#include "solver/lockstep.hpp"
#include "solver/simulate.hpp"
#include "test_models.hpp"

namespace velmo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Model load_model(const std::string& text) {
    auto m = Model::from_json(text, velmo::testing::load_options());
    if (!m.ok()) throw std::runtime_error("test model did not load: " + m.error().message);
    return std::move(m).value();
}

// Restores the width chosen by the rule when a test ends.
struct WidthForced {
    explicit WidthForced(int w) { set_lockstep_width(w); }
    ~WidthForced() { set_lockstep_width(-1); }
};

// Lanes on the lane interpreter (machine_code false) for the models loaded
// while it lives: lane code is made once per group, on its first batch.
struct LaneCodeForced {
    explicit LaneCodeForced(bool machine_code) {
        CompiledGroup::choose_lanes_for_testing(0, machine_code);
    }
    ~LaneCodeForced() { CompiledGroup::choose_lanes_for_testing(0, true); }
};

// x0' = x1, x1' = -p0*x0 - p1*x1 + u: every lane's stiffness its own.
const char* const kOscillator =
    R"({"n_states": 2, "n_inputs": 1, "n_params": 2, "param_values": [4.0, 0.3],
        "rhs": [["ref", 1],
                ["add", ["sub", ["neg", ["mul", ["ref", 3], ["ref", 0]]],
                                ["mul", ["ref", 4], ["ref", 1]]],
                        ["ref", 2]]],
        "energy": ["mul", ["const", 0.5],
                   ["add", ["mul", ["ref", 3], ["mul", ["ref", 0], ["ref", 0]]],
                           ["mul", ["ref", 1], ["ref", 1]]]],
        "port_outputs": [["ref", 1]], "port_values": [["ref", 2]]})";

// x' = p0 * x^2: finite-time blow-up for x0 * p0 > 0 within the grid, so
// some lanes fail (non-finite state, or rk45's error estimate) and others not.
const char* const kBlowUp =
    R"({"n_states": 1, "n_inputs": 0, "n_params": 1, "param_values": [1.0],
        "rhs": [["mul", ["ref", 1], ["mul", ["ref", 0], ["ref", 0]]]],
        "energy": ["mul", ["ref", 0], ["ref", 0]],
        "port_outputs": [], "port_values": []})";

// A chain of n masses: large enough for the stage-by-stage paths.
std::string chain(int n) {
    std::ostringstream d;
    d << R"({"n_states": )" << 2 * n
      << R"(, "n_inputs": 1, "n_params": 1, "param_values": [2.0], "rhs": [)";
    auto q = [](int i) { return "[\"ref\", " + std::to_string(i) + "]"; };
    const std::string k = "[\"ref\", " + std::to_string(2 * n + 1) + "]";
    for (int i = 0; i < n; ++i) {
        if (i > 0) d << ", ";
        d << q(n + i);
    }
    for (int i = 0; i < n; ++i) {
        const std::string left = i == 0 ? "[\"ref\", " + std::to_string(2 * n) + "]" : q(i - 1);
        const std::string right = i + 1 < n ? q(i + 1) : "[\"const\", 0.0]";
        d << ", [\"sub\", [\"mul\", " << k << ", [\"sub\", [\"add\", " << left << ", " << right
          << "], [\"mul\", [\"const\", 2.0], " << q(i)
          << "]]], [\"mul\", [\"const\", 0.1], [\"tanh\", " << q(n + i) << "]]]";
    }
    d << R"(], "energy": ["mul", ["ref", 0], ["ref", 0]], "port_outputs": [], "port_values": []})";
    return d.str();
}

// Random right-hand sides with every operator of documents.
struct DocGenerator {
    std::mt19937_64 rng;
    int n_slots;

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    std::string tree(int depth) {
        static const char* const unary[] = {"neg",  "sqrt", "exp", "log", "abs",
                                            "tanh", "sin",  "cos", "sign"};
        static const char* const binary[] = {"add", "sub", "mul", "div", "pow", "max", "min", "gt"};
        if (depth == 0 || pick(6) == 0) {
            if (pick(3) == 0) {
                const double c[] = {0.5, -1.5, 2.0, 0.0, -0.0, 3.0, 0.25};
                std::ostringstream s;
                s.precision(17);
                s << "[\"const\", " << c[pick(7)] << "]";
                return s.str();
            }
            return "[\"ref\", " + std::to_string(pick(n_slots)) + "]";
        }
        switch (pick(4)) {
            case 0: return std::string("[\"") + unary[pick(9)] + "\", " + tree(depth - 1) + "]";
            case 1:
                return "[\"where\", " + tree(depth - 1) + ", " + tree(depth - 1) + ", " +
                       tree(depth - 1) + "]";
            case 2:
                return "[\"pw\", " + tree(depth - 1) +
                       ", [-1.0, 0.0, 2.0], [[0.5, 1.0, -1.0], [0.25, -2.0, 0.75]]]";
            default:
                return std::string("[\"") + binary[pick(8)] + "\", " + tree(depth - 1) + ", " +
                       tree(depth - 1) + "]";
        }
    }

    // Two states, one input, two parameters: a damped pair driven by a
    // bounded random term (tanh), or by a raw one that may blow up.
    std::string document() {
        std::string rhs0 =
            "[\"add\", [\"ref\", 1], [\"mul\", [\"const\", 0.1], [\"tanh\", " + tree(4) + "]]]";
        std::string term = pick(3) == 0 ? tree(3) : "[\"tanh\", " + tree(4) + "]";
        std::string rhs1 =
            "[\"add\", [\"sub\", [\"neg\", [\"mul\", [\"ref\", 3], [\"ref\", 0]]], [\"mul\", "
            "[\"ref\", 4], [\"ref\", 1]]], " +
            term + "]";
        return R"({"n_states": 2, "n_inputs": 1, "n_params": 2, "param_values": [3.0, 0.2], "rhs": [)" +
               rhs0 + ", " + rhs1 + R"(], "energy": )" + tree(3) +
               R"(, "port_outputs": [], "port_values": []})";
    }
};

struct Batch {
    std::vector<std::vector<double>> x0s;
    std::optional<std::vector<std::vector<double>>> params;
    std::vector<double> t;
    std::vector<double> rows;  // empty: no inputs
    InputInterp interp = InputInterp::Hold;
};

InputSeries series(const Batch& b) {
    InputSeries s;
    if (!b.rows.empty()) s.rows = std::span<const double>(b.rows);
    s.interp = b.interp;
    return s;
}

SolverOptions options() {
    SolverOptions o;
    o.record_outputs = false;
    return o;
}

bool same_bits(const double* a, const double* b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(double)) == 0;
}

// Runs the batch (each run failing alone, on at most max_workers threads, 0:
// all) and holds every run to the same run alone.
void expect_runs_alone(const Model& model, const Batch& b, SolverMethod method,
                       const SolverOptions& opts, const std::string& label,
                       std::size_t max_workers = 0) {
    const std::size_t n = static_cast<std::size_t>(model.n_states());
    const std::size_t x_len = b.t.size() * n;
    const std::size_t runs = b.x0s.size();
    std::vector<double> x(runs * x_len, -7.0), energy(runs * b.t.size(), -7.0);
    BatchControl control;
    control.runs_fail_alone = true;
    control.max_workers = max_workers;
    BatchReport report;
    auto done = simulate_batch_into(model, b.x0s, b.params, b.t, series(b), method, opts, x, energy,
                                    control, report);
    ASSERT_TRUE(done.ok()) << label << ": " << done.error().display();

    std::size_t next_failure = 0;
    for (std::size_t i = 0; i < runs; ++i) {
        const Model own = b.params ? model.with_param_values((*b.params)[i]) : model;
        std::vector<double> xa(x_len), ea(b.t.size());
        auto alone = simulate_into(own, b.x0s[i], b.t, series(b), method, opts, Trajectory{xa, ea});
        const std::string where = label + " run " + std::to_string(i);
        if (!alone.ok()) {
            ASSERT_LT(next_failure, report.run_failures.size()) << where << " did not fail";
            const auto& f = report.run_failures[next_failure++];
            EXPECT_EQ(f.first, i) << where;
            EXPECT_EQ(f.second.display(), alone.error().display()) << where;
            continue;
        }
        if (next_failure < report.run_failures.size()) {
            EXPECT_NE(report.run_failures[next_failure].first, i)
                << where << " failed in the batch";
        }
        EXPECT_TRUE(same_bits(x.data() + i * x_len, xa.data(), x_len)) << where << ": states";
        EXPECT_TRUE(same_bits(energy.data() + i * b.t.size(), ea.data(), b.t.size()))
            << where << ": energies";
    }
    EXPECT_EQ(next_failure, report.run_failures.size()) << label << ": extra failures";
}

Batch make_batch(std::size_t runs, std::size_t n_states, std::size_t n_params, std::size_t points,
                 double dt, bool with_params, bool with_inputs, InputInterp interp,
                 std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0), s(0.5, 1.5);
    Batch b;
    for (std::size_t i = 0; i < runs; ++i) {
        std::vector<double> x0(n_states);
        for (double& v : x0) v = d(rng);
        b.x0s.push_back(x0);
    }
    if (with_params) {
        b.params.emplace();
        for (std::size_t i = 0; i < runs; ++i) {
            std::vector<double> p(n_params);
            for (double& v : p) v = s(rng);
            b.params->push_back(p);
        }
    }
    for (std::size_t i = 0; i < points; ++i) b.t.push_back(dt * static_cast<double>(i));
    if (with_inputs) {
        for (std::size_t i = 0; i < points; ++i)
            b.rows.push_back(std::sin(0.7 * static_cast<double>(i)));
    }
    b.interp = interp;
    return b;
}

const SolverMethod kMethods[] = {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45,
                                 SolverMethod::Midpoint};
const int kWidths[] = {0, 2, 4};

TEST(Lockstep, EveryRunIsTheRunAloneOnEveryMethodInputAndWidth) {
    for (bool machine_code : {true, false}) {
        LaneCodeForced lane_code(machine_code);
        const Model model = load_model(kOscillator);
        struct Inputs {
            bool given;
            InputInterp interp;
        } const inputs[] = {
            {false, InputInterp::Hold}, {true, InputInterp::Hold}, {true, InputInterp::Linear}};
        for (int w : kWidths) {
            WidthForced forced(w);
            for (SolverMethod m : kMethods) {
                for (const Inputs& in : inputs) {
                    for (bool with_params : {false, true}) {
                        for (std::size_t runs : {1u, 6u, 9u}) {
                            const Batch b = make_batch(runs, 2, 2, 41, 0.05, with_params, in.given,
                                                       in.interp, runs * 31 + 7);
                            expect_runs_alone(
                                model, b, m, options(),
                                "lane code " + std::to_string(machine_code) + " width " +
                                    std::to_string(w) + " " + solver_method_name(m) + " inputs " +
                                    std::to_string(in.given) +
                                    std::to_string(static_cast<int>(in.interp)) + " params " +
                                    std::to_string(with_params) + " runs " + std::to_string(runs));
                        }
                    }
                }
            }
        }
    }
}

// Step by step where a model is too large for whole-step machine code.
TEST(Lockstep, LargeModelsStageByStage) {
    const Model model = load_model(chain(40));
    for (int w : kWidths) {
        WidthForced forced(w);
        for (SolverMethod m : kMethods) {
            const Batch b = make_batch(7, 80, 1, 11, 0.1, true, true, InputInterp::Linear, 99);
            expect_runs_alone(model, b, m, options(),
                              "chain width " + std::to_string(w) + " " + solver_method_name(m));
        }
    }
}

// State counts that are not a multiple of the width: the rows are written
// W slots at a time and the rest one by one. Lanes that leave are not
// written at all (a NaN initial state, a blow-up's parameter).
TEST(Lockstep, RowsOfEveryStateCount) {
    for (int masses : {1, 3, 5}) {
        const Model model = load_model(chain(masses));
        const std::size_t n = static_cast<std::size_t>(2 * masses);
        for (int w : {2, 4}) {
            WidthForced forced(w);
            for (SolverMethod m : kMethods) {
                Batch b = make_batch(9, n, 1, 17, 0.1, true, true, InputInterp::Linear, 5 + n);
                b.x0s[1][n - 1] = kNaN;
                (*b.params)[6][0] = 1e300;
                expect_runs_alone(model, b, m, options(),
                                  std::to_string(n) + " states width " + std::to_string(w) + " " +
                                      solver_method_name(m));
            }
        }
    }
}

// Lanes that fail beside lanes that do not: NaN and infinite initial states
// or parameters in one lane, blow-ups of some lanes, rk45's attempt limit
// reached by some.
TEST(Lockstep, LanesThatFailFailAsAlone) {
    const Model oscillator = load_model(kOscillator);
    const Model blow_up = load_model(kBlowUp);
    for (int w : kWidths) {
        WidthForced forced(w);
        for (SolverMethod m : kMethods) {
            const std::string label = "width " + std::to_string(w) + " " + solver_method_name(m);
            Batch b = make_batch(9, 2, 2, 21, 0.05, true, true, InputInterp::Linear, 5);
            b.x0s[1][0] = kNaN;
            b.x0s[6][1] = kInf;
            (*b.params)[2][0] = kNaN;
            (*b.params)[4][1] = -kInf;
            expect_runs_alone(oscillator, b, m, options(), label + " special values");

            Batch up = make_batch(10, 1, 1, 31, 0.1, true, false, InputInterp::Hold, 6);
            for (std::size_t i = 0; i < up.x0s.size(); ++i) {
                up.x0s[i][0] = 0.2 + 0.4 * static_cast<double>(i);
                (*up.params)[i][0] = i % 3 == 0 ? -1.0 : 1.0;
            }
            expect_runs_alone(blow_up, up, m, options(), label + " blow-up");

            SolverOptions few = options();
            few.max_substeps = 40;
            few.max_newton = 2;
            expect_runs_alone(blow_up, up, m, few, label + " limits");
        }
    }
}

TEST(Lockstep, RandomModelsWithEveryOperator) {
    DocGenerator gen{std::mt19937_64(2026), 6};
    for (int doc = 0; doc < 16; ++doc) {
        // Half of them on the lane interpreter.
        LaneCodeForced lane_code(doc % 2 == 0);
        const std::string text = gen.document();
        auto loaded = Model::from_json(text, velmo::testing::load_options());
        if (!loaded.ok()) continue;  // a tree the loader rejects says nothing here
        const Model model = std::move(loaded).value();
        for (int w : kWidths) {
            WidthForced forced(w);
            for (SolverMethod m : kMethods) {
                const Batch b = make_batch(7, 2, 2, 16, 0.1, doc % 2 == 0, true,
                                           doc % 3 == 0 ? InputInterp::Linear : InputInterp::Hold,
                                           static_cast<std::uint64_t>(doc));
                expect_runs_alone(model, b, m, options(),
                                  "document " + std::to_string(doc) + " lane code " +
                                      std::to_string(doc % 2 == 0) + " width " + std::to_string(w) +
                                      " " + solver_method_name(m) + "\n" + text);
            }
        }
    }
}

// The batch that stops at its first failure names the run alone would fail
// with, and its message.
TEST(Lockstep, AFailingRunStopsTheBatchWithItsError) {
    const Model model = load_model(kOscillator);
    for (int w : kWidths) {
        WidthForced forced(w);
        for (SolverMethod m : kMethods) {
            Batch b = make_batch(8, 2, 2, 21, 0.05, false, false, InputInterp::Hold, 3);
            b.x0s[5][1] = kNaN;
            std::vector<double> x(8 * 21 * 2), energy(8 * 21);
            BatchReport report;
            auto done = simulate_batch_into(model, b.x0s, b.params, b.t, series(b), m, options(), x,
                                            energy, BatchControl{}, report);
            ASSERT_FALSE(done.ok());
            ASSERT_TRUE(report.failed_run.has_value());
            EXPECT_EQ(*report.failed_run, 5u);
            std::vector<double> xa(21 * 2), ea(21);
            auto alone =
                simulate_into(model, b.x0s[5], b.t, series(b), m, options(), Trajectory{xa, ea});
            ASSERT_FALSE(alone.ok());
            EXPECT_EQ(done.error().display(), alone.error().display());
        }
    }
}

// rk45 lanes whose attempts per interval differ by far: one run is stiff
// (many substeps in each interval where the others take one), so lanes stand
// on different intervals with inputs of their own; another is stiffer still
// and reaches the attempt limit, leaving while the others go on; another
// leaves at once (a NaN initial state). Batches of
// seven, so that the last runs go alone. Whole attempts in machine code
// (the oscillator) and stage by stage (the chain).
TEST(Lockstep, Rk45LanesOnIntervalsOfTheirOwn) {
    struct Case {
        std::string doc;
        std::size_t n_states;
        double stiff, stiffer;
    } const cases[] = {{kOscillator, 2, 900.0, 1e6}, {chain(40), 80, 200.0, 1e5}};
    for (const Case& c : cases) {
        const Model model = load_model(c.doc);
        const std::size_t n_params = model.n_params();
        for (int w : {2, 4}) {
            WidthForced forced(w);
            for (InputInterp interp : {InputInterp::Hold, InputInterp::Linear}) {
                Batch b = make_batch(7, c.n_states, n_params, 21, 0.05, true, true, interp, 41);
                (*b.params)[1][0] = c.stiff;
                (*b.params)[4][0] = c.stiffer;
                b.x0s[2][0] = kNaN;  // leaves before its first interval
                SolverOptions limited = options();
                limited.max_substeps = 60;
                const std::string label = std::to_string(c.n_states) + " states width " +
                                          std::to_string(w) + " interp " +
                                          std::to_string(static_cast<int>(interp));
                expect_runs_alone(model, b, SolverMethod::Rk45, options(), label);
                expect_runs_alone(model, b, SolverMethod::Rk45, limited, label + " limited");
            }
        }
    }
}

// rk45 lanes take the next run as theirs end: runs of very different
// lengths (stiffness from 1 to 1e4 and beyond), one failing on the way (the
// attempt limit) and one at once (a NaN initial state, taken when a lane
// frees up), in a batch whose size is no multiple of the width. Each run is
// the run alone, and every one of them went through lanes: none is left
// over for a tail run alone (on one thread; on two, a thread that starts
// late may find fewer runs than lanes left).
TEST(Lockstep, Rk45LanesTakeTheNextRunAsTheirsEnd) {
    const Model model = load_model(kOscillator);
    const double stiffness[] = {1.0, 1e4, 2.0, 900.0, 1e9, 3.0, 1.0, 1e4, 1.0, 50.0, 1.0};
    constexpr std::size_t kRuns = std::size(stiffness);
    Batch b = make_batch(kRuns, 2, 2, 31, 0.05, true, true, InputInterp::Linear, 5);
    for (std::size_t i = 0; i < kRuns; ++i) (*b.params)[i][0] = stiffness[i];
    b.x0s[6][1] = kNaN;
    SolverOptions limited = options();
    limited.max_substeps = 60;
    std::vector<double> xa(b.t.size() * 2), ea(b.t.size());
    const Model stiffest = model.with_param_values((*b.params)[4]);
    ASSERT_FALSE(simulate_into(stiffest, b.x0s[4], b.t, series(b), SolverMethod::Rk45, limited,
                               Trajectory{xa, ea})
                     .ok());
    for (int w : {2, 4}) {
        WidthForced forced(w);
        for (std::size_t workers : {1, 2}) {
            const std::string label =
                "width " + std::to_string(w) + " workers " + std::to_string(workers);
            const LockstepCounts before = lockstep_counts();
            expect_runs_alone(model, b, SolverMethod::Rk45, limited, label, workers);
            const LockstepCounts after = lockstep_counts();
            const std::size_t in_lanes = after.lanes - before.lanes;
            if (workers == 1) {
                EXPECT_EQ(in_lanes, kRuns) << label;
            } else {
                EXPECT_GE(in_lanes, kRuns - static_cast<std::size_t>(w) + 1) << label;
            }
            EXPECT_GE(after.left - before.left, 2u) << label;
        }
    }
}

TEST(Lockstep, CountsLanesAndThoseThatLeft) {
    const Model model = load_model(kOscillator);
    WidthForced forced(4);
    const LockstepCounts before = lockstep_counts();
    Batch b = make_batch(8, 2, 2, 11, 0.05, false, false, InputInterp::Hold, 3);
    b.x0s[2][0] = kNaN;
    expect_runs_alone(model, b, SolverMethod::Rk4, options(), "counts");
    const LockstepCounts after = lockstep_counts();
    EXPECT_GE(after.lanes - before.lanes, 8u);
    EXPECT_GE(after.left - before.left, 1u);
}

// A midpoint lane that takes some steps alone (its attempts fail, its half
// steps do not) has left lockstep for them and is counted once, though it
// finishes in lockstep.
TEST(Lockstep, CountsMidpointLanesThatSteppedAlone) {
    const Model model = load_model(velmo::testing::van_der_pol(true));
    WidthForced forced(4);
    Batch b = make_batch(4, 2, 1, 9, 0.125, true, false, InputInterp::Hold, 3);
    for (auto& p : *b.params) p[0] = 0.5;
    (*b.params)[2][0] = 30.0;
    SolverOptions o = options();
    o.max_newton = 2;
    const LockstepCounts before = lockstep_counts();
    expect_runs_alone(model, b, SolverMethod::Midpoint, o, "stepped alone");
    const LockstepCounts after = lockstep_counts();
    EXPECT_EQ(after.lanes - before.lanes, 4u);
    EXPECT_EQ(after.left - before.left, 1u);
}

// The midpoint Newton iteration lane by lane, in lane machine code and on
// the lane interpreter, with and without machine code for the iterations
// (the chain stage by stage): each lane with its own pivot rows, a singular
// iteration matrix, an infinite residual or NaN in some lanes and not in
// others, many iterations, max_newton reached, retries by halves.
TEST(Lockstep, MidpointNewtonLaneByLane) {
    const std::string docs[] = {velmo::testing::van_der_pol(true), velmo::testing::van_der_pol(false),
                                velmo::testing::kExchangePair};
    for (bool machine_code : {true, false}) {
        LaneCodeForced lane_code(machine_code);
        for (const std::string& doc : docs) {
            const Model model = load_model(doc);
            for (int w : {2, 4}) {
                WidthForced forced(w);
                for (std::uint64_t max_newton : {50u, 5u, 2u}) {
                    Batch b = make_batch(std::size(velmo::testing::kNewtonParams), 2, 1, 17, 0.125,
                                         true, false, InputInterp::Hold, 11);
                    for (std::size_t i = 0; i < b.x0s.size(); ++i)
                        (*b.params)[i][0] = velmo::testing::kNewtonParams[i];
                    SolverOptions o = options();
                    o.max_newton = max_newton;
                    expect_runs_alone(model, b, SolverMethod::Midpoint, o,
                                      "lane code " + std::to_string(machine_code) + " width " +
                                          std::to_string(w) + " max_newton " +
                                          std::to_string(max_newton) + "\n" + doc);
                }
            }
        }
    }
    // Stage by stage, with the lanes' LU: the chain's iteration matrix, the
    // larger one with the looks for a stop between columns.
    for (int masses : {5, 20}) {
        const Model large = load_model(chain(masses));
        for (int w : {2, 4}) {
            WidthForced forced(w);
            Batch b = make_batch(6, 2 * static_cast<std::size_t>(masses), 1, 21, 0.1, true, true,
                                 InputInterp::Linear, 12);
            (*b.params)[1][0] = 1e300;
            (*b.params)[4][0] = std::numeric_limits<double>::quiet_NaN();
            for (std::uint64_t max_newton : {50u, 1u}) {
                SolverOptions o = options();
                o.max_newton = max_newton;
                expect_runs_alone(large, b, SolverMethod::Midpoint, o,
                                  "chain of " + std::to_string(masses) + " width " +
                                      std::to_string(w) + " max_newton " +
                                      std::to_string(max_newton));
            }
        }
    }
}

// A driven Van der Pol oscillator whose analytic Jacobian reads the input:
// the iterations that refresh the Jacobian (the fourth, the eighth, ...)
// evaluate it between the pieces of machine code, at the interval's
// midpoint inputs, as do the difference Jacobians where the analytic one is
// not finite. Stiffnesses from one iteration to the limit, with held and
// interpolated inputs.
TEST(Lockstep, MidpointIterationsSeeTheIntervalsInputs) {
    const char* const driven =
        R"({"n_states": 2, "n_inputs": 1, "n_params": 1, "param_values": [10.0],
            "rhs": [["ref", 1],
                    ["add", ["sub", ["mul", ["ref", 3], ["mul", ["sub", ["const", 1], ["mul", ["ref", 0], ["ref", 0]]],
                                                               ["ref", 1]]],
                                    ["ref", 0]],
                            ["mul", ["ref", 2], ["ref", 0]]]],
            "jacobian": [["const", 0], ["const", 1],
                         ["add", ["sub", ["mul", ["ref", 3], ["mul", ["const", -2], ["mul", ["ref", 0], ["ref", 1]]]],
                                         ["const", 1]],
                                 ["ref", 2]],
                         ["mul", ["ref", 3], ["sub", ["const", 1], ["mul", ["ref", 0], ["ref", 0]]]]],
            "energy": ["mul", ["ref", 0], ["ref", 0]]})";
    const Model model = load_model(driven);
    for (int w : {2, 4}) {
        WidthForced forced(w);
        for (InputInterp interp : {InputInterp::Hold, InputInterp::Linear}) {
            Batch b = make_batch(std::size(velmo::testing::kNewtonParams), 2, 1, 17, 0.125, true,
                                 true, interp, 13);
            for (std::size_t i = 0; i < b.x0s.size(); ++i)
                (*b.params)[i][0] = velmo::testing::kNewtonParams[i];
            for (double& u : b.rows) u *= 40.0;
            expect_runs_alone(model, b, SolverMethod::Midpoint, options(),
                              "width " + std::to_string(w) + " interp " +
                                  std::to_string(static_cast<int>(interp)));
        }
    }
}

}  // namespace
}  // namespace velmo

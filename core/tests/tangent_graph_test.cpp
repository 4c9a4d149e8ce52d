// Derivative graphs: every operator's tangent against its closed form, at
// ordinary points and at NaN, infinities, signed zeros and spline knots;
// random graphs against central differences; and the same bits from the
// interpreter and from machine code.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_choice.hpp"
#include "expr/compiled_group.hpp"
#include "expr/tangent_graph.hpp"
#include "model/model.hpp"

namespace velmo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Any NaN equals any other here, whatever its sign or payload. Everything else is compared by its
// bytes, so 0.0 and -0.0 differ although == would call them equal.
bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Equal up to rounding in the last bits; NaN matches NaN, and a zero must
// carry the expected sign.
::testing::AssertionResult close(double got, double want) {
    if (same_bits(got, want)) return ::testing::AssertionSuccess();
    // The tolerance applies only to a finite, nonzero want. With want = 0 it would shrink to 0 and
    // still let -0.0 pass for 0.0; with want infinite both sides of the comparison become
    // infinite, and every finite result would pass.
    if (std::isfinite(want) && want != 0.0 &&
        std::fabs(got - want) <= 8 * std::numeric_limits<double>::epsilon() * std::fabs(want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

// Runs a graph on the backend the suite runs with.
std::vector<double> run(Graph graph, const std::vector<double>& x, const std::vector<double>& p = {},
                        double t = 0.0) {
    // The graph is moved into the group, so the output count below is read from group.graph() and
    // not from the emptied parameter.
    const CompiledGroup group(std::move(graph), testing::load_options().backend);
    std::vector<double> out(group.graph().outputs().size()), scratch(group.scratch_len());
    // One input slot, fixed at zero. A graph whose result depends on an input needs its own call
    // to CompiledGroup::run, as the linearised-model tests do.
    const double u[1] = {0.0};
    group.run(EvalArgs{x.data(), u, p.data(), t}, out.data(), scratch.data());
    return out;
}

// The graph of one operator applied to states 0, 1, 2.
Graph operator_graph(OpCode op, const PiecewiseTable* table = nullptr) {
    GraphBuilder b(SlotLayout{3, 0, 0});
    // All three states are referenced whatever the operator's arity, so operand i is always state
    // i and a direction along state i yields the partial for operand i.
    const std::uint32_t s0 = b.ref(Source::State, 0), s1 = b.ref(Source::State, 1),
                        s2 = b.ref(Source::State, 2);
    // The last argument is the table's index in the builder; operators without a table get 0.
    b.output(b.node(op, s0, s1, s2, table ? b.table(*table) : 0));
    return b.finish();
}

// The operator's partial derivatives at x: unit-state directions, one per operand.
std::vector<double> partials(OpCode op, std::vector<double> x, const PiecewiseTable* table = nullptr) {
    std::vector<Direction> dirs;
    // No seeding and no parameter: the direction is a unit step in state i alone.
    for (int i = 0; i < arity(op); ++i) dirs.push_back(Direction{false, {}, static_cast<std::uint64_t>(i)});
    // A tangent graph reads an extended state vector: the 3 states first, then 3 seeds per
    // direction. Operands the caller left out and all the seeds become 0. For Mul, with two
    // directions, the vector grows from 2 to 9 entries.
    x.resize(3 * (1 + dirs.size()), 0.0);
    std::vector<double> out = run(tangent_graph(operator_graph(op, table), 3, dirs), x);
    out.erase(out.begin());  // the value
    return out;
}

// Both zeros are listed because they give different slopes: 1/(2 sqrt(x)) is +inf at 0.0 and -inf
// at -0.0. At 40 tanh rounds to 1, so its expected slope is exactly 0.
const double kPoints[] = {-2.5, -1.0, -0.0, 0.0, 0.3, 1.0, 2.0, 40.0, kInf, -kInf, kNaN};

// Reference power for the expected slopes. Exponent 2 is a plain product and everything else goes
// to std::pow, so the slope of a cube is expected as 3 * (a * a), not 3 * pow(a, 2), which may
// round differently.
double spec_pow(double a, double b) { return b == 2.0 ? a * a : std::pow(a, b); }

// An operator with its expected slope as a function of the operand alone.
struct UnaryCase {
    OpCode op;
    double (*derivative)(double);
};

// These formulas hold even where the operator's own value is NaN: Log expects 1/x = -0.4 at -2.5.
// Neg and Sign have constant slopes, so a NaN operand must not turn them into NaN. Abs is given
// slope 0 at both zeros.
const UnaryCase kUnary[] = {
    {OpCode::Neg, [](double) { return -1.0; }},
    {OpCode::Sqrt, [](double x) { return 1.0 / (2.0 * std::sqrt(x)); }},
    {OpCode::Exp, [](double x) { return std::exp(x); }},
    {OpCode::Log, [](double x) { return 1.0 / x; }},
    {OpCode::Abs,
     [](double x) { return x > 0.0 ? 1.0 : x < 0.0 ? -1.0 : x == 0.0 ? 0.0 : kNaN; }},
    {OpCode::Tanh, [](double x) { return 1.0 - std::tanh(x) * std::tanh(x); }},
    {OpCode::Sin, [](double x) { return std::cos(x); }},
    {OpCode::Cos, [](double x) { return -std::sin(x); }},
    {OpCode::Sign, [](double) { return 0.0; }},
};

// Each one-operand graph has a single direction, so entry 0 of partials is its whole derivative.
TEST(TangentRules, EveryOneOperandOperatorMatchesItsClosedForm) {
    for (const UnaryCase& c : kUnary) {
        for (double x : kPoints) {
            EXPECT_TRUE(close(partials(c.op, {x})[0], c.derivative(x)))
                << operator_info(c.op).name << " at " << x;
        }
    }
}

// An operator with its expected slopes along the first operand (da) and the second (db), each a
// function of both operands.
struct BinaryCase {
    OpCode op;
    double (*da)(double, double);
    double (*db)(double, double);
};

// Pow has two guarded cases. Along a, an exponent of zero gives back that zero with its sign,
// where 0 * pow(0, -1) would be NaN. Along b, a power that is zero is itself the slope, as 0 *
// log(0) would be NaN: pow(0, 3) gives 0, and pow(-0.0, 3) gives -0.0. Gt is flat in both
// operands, even at a tie.
const BinaryCase kBinary[] = {
    {OpCode::Add, [](double, double) { return 1.0; }, [](double, double) { return 1.0; }},
    {OpCode::Sub, [](double, double) { return 1.0; }, [](double, double) { return -1.0; }},
    {OpCode::Mul, [](double, double b) { return b; }, [](double a, double) { return a; }},
    {OpCode::Div, [](double, double b) { return 1.0 / b; },
     [](double a, double b) { return -a / (b * b); }},
    {OpCode::Pow, [](double a, double b) { return b == 0.0 ? b : b * spec_pow(a, b - 1.0); },
     [](double a, double b) { return spec_pow(a, b) == 0.0 ? spec_pow(a, b) : spec_pow(a, b) * std::log(a); }},
    // The branch the value takes: a where b <= a, b otherwise (NaN included).
    {OpCode::Max, [](double a, double b) { return b <= a ? 1.0 : 0.0; },
     [](double a, double b) { return b <= a ? 0.0 : 1.0; }},
    {OpCode::Min, [](double a, double b) { return a <= b ? 1.0 : 0.0; },
     [](double a, double b) { return a <= b ? 0.0 : 1.0; }},
    {OpCode::Gt, [](double, double) { return 0.0; }, [](double, double) { return 0.0; }},
};

TEST(TangentRules, EveryTwoOperandOperatorMatchesItsClosedFormInBothOperands) {
    const double extra[] = {0.5, 3.0, 2.0, 3.0};  // exponents 2 and 3 take pow's own rules
    // The same list serves as bases and as exponents, so each operator is tried on every ordered
    // pair, including zero to a negative power and infinities against NaN.
    std::vector<double> points(std::begin(kPoints), std::end(kPoints));
    points.insert(points.end(), std::begin(extra), std::end(extra));
    for (const BinaryCase& c : kBinary) {
        for (double a : points) {
            for (double b : points) {
                const std::vector<double> d = partials(c.op, {a, b});
                EXPECT_TRUE(close(d[0], c.da(a, b))) << operator_info(c.op).name << "(" << a << ", " << b << ") along a";
                EXPECT_TRUE(close(d[1], c.db(a, b))) << operator_info(c.op).name << "(" << a << ", " << b << ") along b";
            }
        }
    }
}

// The slope goes whole to one operand and is never split at a tie. Max takes a when b <= a and Min
// takes a when a <= b; comparisons with NaN are false, so a NaN on either side selects b in both.
// Since -0.0 and 0.0 compare equal, a pair of them counts as a tie and selects a.
TEST(TangentRules, MaxAndMinFollowTheValueAtTiesSignedZerosAndNaN) {
    // (a, b, which operand max takes, which min takes): 0 for a, 1 for b.
    struct Case {
        double a, b;
        int max_takes, min_takes;
    };
    const Case cases[] = {{1.0, 1.0, 0, 0},   {0.0, -0.0, 0, 0}, {-0.0, 0.0, 0, 0},
                          {kInf, kInf, 0, 0}, {kNaN, 1.0, 1, 1}, {1.0, kNaN, 1, 1},
                          {2.0, 1.0, 0, 1},   {1.0, 2.0, 1, 0},  {-kInf, kInf, 1, 0}};
    for (const Case& c : cases) {
        const std::vector<double> dmax = partials(OpCode::Max, {c.a, c.b});
        const std::vector<double> dmin = partials(OpCode::Min, {c.a, c.b});
        EXPECT_EQ(c.max_takes == 0 ? 1.0 : 0.0, dmax[0]) << c.a << ", " << c.b;
        EXPECT_EQ(c.max_takes == 1 ? 1.0 : 0.0, dmax[1]) << c.a << ", " << c.b;
        EXPECT_EQ(c.min_takes == 0 ? 1.0 : 0.0, dmin[0]) << c.a << ", " << c.b;
        EXPECT_EQ(c.min_takes == 1 ? 1.0 : 0.0, dmin[1]) << c.a << ", " << c.b;
    }
}

TEST(TangentRules, WhereTakesTheSelectedOperandsTangentAndNoneOfTheCondition) {
    for (double c : {1.0, -2.0, 0.0, -0.0, kNaN, kInf}) {
        // A NaN in the second operand must not leak into the slopes, which are 1 for the selected
        // operand and 0 for the other whatever values they hold.
        for (double a : {0.5, kNaN}) {
            const std::vector<double> d = partials(OpCode::Where, {c, a, -3.0});
            // The condition is true when it differs from zero, so NaN, infinity and negative
            // numbers pick the second operand, and both 0.0 and -0.0 pick the third.
            const bool first = c != 0.0;
            EXPECT_TRUE(same_bits(0.0, d[0])) << c;
            EXPECT_EQ(first ? 1.0 : 0.0, d[1]) << c;
            EXPECT_EQ(first ? 0.0 : 1.0, d[2]) << c;
        }
    }
}

TEST(TangentRules, PiecewiseTakesTheDerivativeOfTheSegmentItsValueUses) {
    // Three knots and two quadratics, each in powers of the distance from its left knot. The
    // slopes disagree at knot 0, which makes the choice of segment visible in the result.
    const PiecewiseTable table{{-1, 0, 2}, {{0.5, 1, -1}, {0.25, -2, 0.75}}};
    // The segment of the value: the last knot not above x, clamped to the polynomials.
    auto derivative = [&](double x) {
        // Infinite operands expect NaN here, not the infinite slope that extending the end
        // polynomial would give.
        if (!std::isfinite(x)) return kNaN;
        std::size_t s = 0;
        // The loop stops before the last knot, which starts no polynomial. Outside the knots the
        // end segments go on: x = -3 uses segment 0, with slope 1 - 2 * (-2) = 5, and x = 5 uses
        // segment 1, with slope -2 + 1.5 * 5 = 5.5.
        for (std::size_t j = 1; j + 1 < table.knots.size(); ++j)
            if (table.knots[j] <= x) s = j;
        const auto& c = table.coefs[s];
        return c[1] + (2.0 * c[2]) * (x - table.knots[s]);
    };
    // Knots from both sides, the extended ends, signed zero on a knot, specials.
    const double xs[] = {-3.0, -1.0, std::nextafter(-1.0, 0.0), -0.5, std::nextafter(0.0, -1.0), -0.0, 0.0,
                         1.0,  std::nextafter(2.0, 0.0), 2.0, 5.0, kInf, -kInf, kNaN};
    for (double x : xs) EXPECT_TRUE(close(partials(OpCode::Pw, {x}, &table)[0], derivative(x))) << x;
    // At the interior knot the right-hand segment's slope (-2), not the left's (1 - 2 = -1).
    EXPECT_EQ(-2.0, partials(OpCode::Pw, {0.0}, &table)[0]);
    // The nearest double below 0 is so small that its distance from knot -1 rounds to exactly 1,
    // so the left slope can be tested for equality.
    EXPECT_EQ(-1.0, partials(OpCode::Pw, {std::nextafter(0.0, -1.0)}, &table)[0]);
    EXPECT_EQ(1.0, partials(OpCode::Pw, {-1.0}, &table)[0]);
}

// One expression of state 0 and parameter 0, differentiated along the
// parameter with state 0's tangent seeded from x[1].
double seeded_tangent(const char* expr, double x, double seed, double p) {
    // The document has one state and no inputs, so in the expression ["ref", 0] is the state and
    // ["ref", 1] is the parameter.
    const std::string doc = std::string(R"({"n_states": 1, "n_inputs": 0, "n_params": 1, "param_values": [0],
        "rhs": [)") + expr + R"(], "energy": ["const", 0], "grad_H": [["const", 0]],
        "port_outputs": [], "port_values": [], "outputs": [], "output_names": []})";
    auto m = Model::from_json(doc, testing::load_options());
    if (!m.ok()) throw std::runtime_error(m.error().message);
    // A seeded direction that also moves parameter 0. The result is the partial along the state
    // times the seed, plus the partial along the parameter.
    const Direction dirs[] = {{true, 0, {}}};
    // The extended state is the state followed by its one seed. Output 0 is the value and output 1
    // the tangent. The parameter comes from p, so the 0 in the document is never used.
    return run(tangent_graph(m->code().rhs.graph(), 1, dirs), {x, seed}, {p})[1];
}

// In floating point 0 * inf is NaN, so a plain product of partial and tangent would spoil these
// results. The zeros depend on x, seed and p, which are known only when the graph runs, so
// dropping terms while the graph is built is not enough.
TEST(TangentRules, ZeroTangentsStayZeroWherePartialsAreInfinite) {
    struct Case {
        const char* expr;
        double x, seed, p, want;
    };
    // In the max case p = -0.5 loses to the constant 0, so the tangent entering sqrt is 0 while
    // sqrt's slope at 0 is infinite. In the last pow case the exponent 2 * 0 is zero, so the power
    // stays 1 as its base moves and the tangent must be 0 despite pow(0, -1) being infinite.
    const Case cases[] = {
        // A seed of zero at the singular point of sqrt and log.
        {R"(["sqrt", ["ref", 0]])", 0.0, 0.0, 0.0, 0.0},
        {R"(["log", ["ref", 0]])", 0.0, 0.0, 0.0, 0.0},
        {R"(["pow", ["ref", 0], ["const", 0.5]])", 0.0, 0.0, 0.0, 0.0},
        // The branch of max not taken is zero at run time, under an infinite partial.
        {R"(["sqrt", ["max", ["ref", 1], ["const", 0]]])", 0.0, 0.0, -0.5, 0.0},
        // A zero power as its exponent moves; pow(a, 0) = 1 as its base moves.
        {R"(["pow", ["ref", 0], ["ref", 1]])", 0.0, 0.0, 1.5, 0.0},
        {R"(["pow", ["ref", 0], ["mul", ["ref", 1], ["const", 0]]])", 0.0, 1.0, 2.0, 0.0},
        // A tangent that is not zero still meets the infinite partial.
        {R"(["sqrt", ["ref", 0]])", 0.0, 1.0, 0.0, kInf},
        {R"(["log", ["ref", 0]])", -0.0, 1.0, 0.0, -kInf},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(same_bits(c.want, seeded_tangent(c.expr, c.x, c.seed, c.p))) << c.expr;
}

// A constant exponent: the slope e pow(a, e - 1) bit for bit, at ordinary
// points, signed zeros, infinities and NaN (pow(a, 1) is a itself, the
// square's slope included).
TEST(TangentRules, ConstantExponentsGiveTheClosedFormSlopesBits) {
    // The text is pasted into the document and also parsed by stod below, so the model and the
    // expected value use the same exponent.
    for (const char* e : {"2.0", "3.0", "0.5", "1.0", "-1.0", "0.0"}) {
        const std::string expr = std::string(R"(["pow", ["ref", 0], ["const", )") + e + "]]";
        const double ev = std::stod(e);
        for (double a : kPoints) {
            // Exponent 0 is set apart because 0 * pow(0, -1) would be NaN. Exponent 1 expects
            // slope 1 even at NaN, since pow(NaN, 0) is 1.
            const double want = ev == 0.0 ? 0.0 : ev * spec_pow(a, ev - 1.0);
            EXPECT_TRUE(same_bits(want, seeded_tangent(expr.c_str(), a, 1.0, 0.0))) << expr << " at " << a;
        }
    }
}

// A right-hand side with parameters: its seeded tangents are J_x S + J_p.
constexpr const char* kLinearised =
    R"({"n_states": 2, "n_inputs": 1, "n_params": 2, "param_values": [0.7, -1.3],
        "rhs": [["add", ["mul", ["neg", ["ref", 3]], ["ref", 0]], ["mul", ["ref", 1], ["ref", 1]]],
                ["sub", ["mul", ["sin", ["ref", 0]], ["ref", 4]], ["mul", ["ref", 2], ["ref", 1]]]],
        "energy": ["const", 0], "grad_H": [["const", 0], ["const", 0]],
        "port_outputs": [], "port_values": [], "outputs": [], "output_names": []})";

// Builds a model or throws with the loader's message, so a bad document fails the test that asked
// for it.
Model load(const char* doc) {
    auto m = Model::from_json(doc, testing::load_options());
    if (!m.ok()) throw std::runtime_error(m.error().message);
    return std::move(m).value();
}

// The outputs are the 2 values followed by the tangents row by row, so output r along direction j
// is out[2 + 2 * r + j].
TEST(TangentGraph, SeededDirectionsGiveJxTimesSeedsPlusJp) {
    const Model m = load(kLinearised);
    // p0 and p1 repeat the document's parameter values. They have to agree, because m.rhs below
    // uses the model's own parameters while the group receives p.
    const double x0 = 0.4, x1 = -1.1, u = 0.25, p0 = 0.7, p1 = -1.3;
    const double s[2][2] = {{0.3, -2.0}, {1.5, 0.125}};  // S, row-major: state i, direction j
    const Direction dirs[] = {{true, 0, {}}, {true, 1, {}}};
    const Graph g = tangent_graph(m.code().rhs.graph(), 2, dirs);
    const CompiledGroup group(Graph(g), testing::load_options().backend);
    const std::vector<double> x{x0, x1, s[0][0], s[0][1], s[1][0], s[1][1]}, p{p0, p1};
    std::vector<double> out(6), scratch(group.scratch_len());
    group.run(EvalArgs{x.data(), &u, p.data(), 0.0}, out.data(), scratch.data());

    // The right-hand side is f0 = -p0 * x0 + x1 * x1 and f1 = sin(x0) * p1 - u * x1. For f0 along
    // direction 0 the sum is -0.7 * 0.3 - 2.2 * 1.5 - 0.4 = -3.91, where the last term comes from
    // moving p0.
    const double jx[2][2] = {{-p0, 2 * x1}, {std::cos(x0) * p1, -u}};
    const double jp[2][2] = {{-x0, 0.0}, {0.0, std::sin(x0)}};
    const std::vector<double> values = m.rhs(std::vector<double>{x0, x1}, std::vector<double>{u}, 0.0);
    EXPECT_TRUE(same_bits(values[0], out[0]));
    EXPECT_TRUE(same_bits(values[1], out[1]));
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 2; ++j)
            EXPECT_TRUE(close(out[2 + r * 2 + j], jx[r][0] * s[0][j] + jx[r][1] * s[1][j] + jp[r][j]))
                << r << ", " << j;
}

TEST(TangentGraph, UnitStateDirectionsGiveTheJacobianWithoutSeeds) {
    const Model m = load(kLinearised);
    const Direction dirs[] = {{false, {}, 0}, {false, {}, 1}};
    const double u = 0.25;
    const CompiledGroup group(tangent_graph(m.code().rhs.graph(), 2, dirs), testing::load_options().backend);
    // The seeds are NaN so that a graph that did read one would very likely show it in its
    // tangents.
    const std::vector<double> x{0.4, -1.1, kNaN, kNaN, kNaN, kNaN};  // seeds unread
    std::vector<double> out(6), scratch(group.scratch_len());
    group.run(EvalArgs{x.data(), &u, m.param_values().data(), 0.0}, out.data(), scratch.data());
    // This document supplies no Jacobian of its own, and the model's result is held to only 1e-6.
    // The checks below are stricter: the first row is exactly -p0 and 2 * x1.
    const std::vector<double> j = m.jacobian(std::vector<double>{0.4, -1.1}, std::vector<double>{u}, 0.0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(j[k], out[2 + k], 1e-6 * (1 + std::fabs(j[k]))) << k;
    EXPECT_EQ(-0.7, out[2]);
    EXPECT_EQ(2 * -1.1, out[3]);
}

TEST(TangentGraph, TangentsThatCannotMoveAddNoNodes) {
    // Nothing reads the parameter that the direction moves: no tangent node, only the zero result.
    GraphBuilder b(SlotLayout{1, 1, 1});
    b.output(b.node(OpCode::Sin, b.node(OpCode::Mul, b.ref(Source::State, 0), b.ref(Source::Input, 0))));
    const Graph source = b.finish();
    const Direction dirs[] = {{false, 0, {}}};
    const Graph g = tangent_graph(source, 1, dirs);
    EXPECT_LE(g.nodes().size(), source.nodes().size() + 2);  // the constants 1 and 0
    // A tangent known to be zero still has its output, so the positions of the results depend only
    // on the numbers of outputs and directions.
    EXPECT_EQ(2u, g.outputs().size());
}

// ---- the shared benchmark models

std::string read_model(const std::string& name) {
    std::ifstream in(std::string(VELMO_BENCH_MODELS_DIR) + "/" + name, std::ios::binary);
    // A missing model file throws here instead of reaching the parser as an empty document.
    if (!in) throw std::runtime_error("cannot read " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TangentGraph, BenchModelsAgreeWithTheirJacobiansAndWithCentralDifferences) {
    for (const char* name : {"duffing.json", "chain40.json", "clipper.json", "vdp_stiff.json",
                             "pendulum_chain.json"}) {
        auto loaded = Model::from_json(read_model(name), testing::load_options());
        ASSERT_TRUE(loaded.ok()) << name;
        const Model& m = *loaded;
        // One direction per state, then one per parameter. Direction d below n moves state d, and
        // any other moves parameter d - n; the quotient below relies on this order.
        const std::size_t n = m.n_states(), np = m.n_params(), k = n + np;
        std::vector<Direction> dirs;
        for (std::size_t i = 0; i < n; ++i) dirs.push_back(Direction{false, {}, i});
        for (std::size_t i = 0; i < np; ++i) dirs.push_back(Direction{false, i, {}});
        const CompiledGroup group(tangent_graph(m.code().rhs.graph(), n, dirs), testing::load_options().backend);
        std::vector<double> scratch(group.scratch_len()), out(n * (1 + k));
        std::size_t compared = 0, entries = 0;
        for (int point = 0; point < 3; ++point) {
            // Only the first n entries are given values afterwards. The rest are seed slots, which
            // these unseeded directions do not need. Inputs and time are 0 at the first point and
            // grow with the point number.
            std::vector<double> x(n * (1 + k), 0.0), u(m.n_inputs(), 0.37 * point), p = m.param_values();
            for (std::size_t i = 0; i < n; ++i) x[i] = 0.3 * std::sin(1.7 * static_cast<double>(i + 3 * point) + 0.4);
            const double t = 0.25 * point;
            group.run(EvalArgs{x.data(), u.data(), p.data(), t}, out.data(), scratch.data());
            const std::vector<double> xs(x.begin(), x.begin() + n);
            // Both sides are formulas evaluated without a step size, so they must agree to 1e-12,
            // far closer than the difference quotients allow. State directions come first, so
            // column c of the Jacobian is direction c.
            if (m.has_jacobian()) {
                // The document's own Jacobian, another formula for the same derivative.
                const std::vector<double> j = m.jacobian(xs, u, t);
                for (std::size_t r = 0; r < n; ++r)
                    for (std::size_t c = 0; c < n; ++c)
                        ASSERT_NEAR(j[r * n + c], out[n + r * k + c], 1e-12 * (1 + std::fabs(j[r * n + c])))
                            << name << " entry " << r << ", " << c;
            }
            for (std::size_t d = 0; d < k; ++d) {
                auto quotient = [&](double h) {
                    std::vector<double> xp = xs, xm = xs;
                    // Parameters belong to the model, so each side of the difference gets its own
                    // copy and m keeps its values for the next direction.
                    Model mp = m, mm = m;
                    if (d < n) {
                        xp[d] += h, xm[d] -= h;
                    } else {
                        std::vector<double> pp = p, pm = p;
                        pp[d - n] += h, pm[d - n] -= h;
                        mp.set_param_values(pp), mm.set_param_values(pm);
                    }
                    const std::vector<double> fp = mp.rhs(xp, u, t), fm = mm.rhs(xm, u, t);
                    std::vector<double> q(n);
                    for (std::size_t r = 0; r < n; ++r) q[r] = (fp[r] - fm[r]) / (2 * h);
                    return q;
                };
                // On smooth ground the two quotients nearly coincide, as their error falls with
                // the square of the step. Near a jump they separate: a jump of 2 gives about 1e5
                // with the first step and 4e5 with the second.
                const std::vector<double> q1 = quotient(1e-5), q2 = quotient(2.5e-6);
                for (std::size_t r = 0; r < n; ++r) {
                    ++entries;
                    const double want = q2[r], scale = 1 + std::fabs(want);
                    if (std::fabs(q1[r] - want) > 1e-7 * scale) continue;  // not smooth here
                    ++compared;
                    ASSERT_NEAR(want, out[n + r * k + d], 1e-6 * scale) << name << " output " << r << " direction " << d;
                }
            }
        }
        // Entries skipped as not smooth must stay a small share, or the test could pass having
        // compared almost nothing.
        EXPECT_GT(compared, entries * 9 / 10) << name;
    }
}

// ---- random graphs

const PiecewiseTable kSpline{{-1, 0, 2}, {{0.5, 1, -1}, {0.25, -2, 0.75}}};

// Random graphs draw from this list alone, each operator being equally likely. An operator left
// out of it is not exercised by the random tests.
constexpr OpCode kOps[] = {OpCode::Neg,  OpCode::Sqrt, OpCode::Exp, OpCode::Log, OpCode::Abs,
                           OpCode::Tanh, OpCode::Sin,  OpCode::Cos, OpCode::Sign, OpCode::Add,
                           OpCode::Sub,  OpCode::Mul,  OpCode::Div, OpCode::Pow, OpCode::Max,
                           OpCode::Min,  OpCode::Gt,   OpCode::Where, OpCode::Pw};

// A random expression over 3 states and 2 parameters, built node by node.
std::uint32_t random_node(GraphBuilder& b, std::mt19937_64& rng, int depth, bool specials) {
    // Ten equally likely outcomes. Above depth 0 a node becomes a leaf with probability 2 in 10;
    // at depth 0 it is always one, which ends the recursion.
    std::uniform_int_distribution<int> pick(0, 9);
    if (depth == 0 || pick(rng) < 2) {
        // Leaves are states for 0 to 3, parameters for 4 and 5, time for 6 and constants for 7 to
        // 9. State 0 comes up twice as often as the others, because both 0 and 3 map to it.
        const int r = pick(rng);
        if (r < 4) return b.ref(Source::State, static_cast<std::uint64_t>(r % 3));
        if (r < 6) return b.ref(Source::Param, static_cast<std::uint64_t>(r % 2));
        if (r < 7) return b.ref(Source::Time, 0);
        const double finite[] = {0.5, -1.5, 2.0, 3.0, 0.25, -0.0, 1.0, 0.0};
        const double special[] = {kNaN, kInf, -kInf, 1e300, -0.0, 0.0, 2.0, -1.5};
        // The ten outcomes wrap around eight constants, so the first two of either list are twice
        // as likely. With specials these are NaN and +inf.
        return b.constant((specials ? special : finite)[pick(rng) % 8]);
    }
    const OpCode op = kOps[std::uniform_int_distribution<int>(0, std::size(kOps) - 1)(rng)];
    std::uint32_t in[3] = {0, 0, 0};
    // Drawing the operands in a loop fixes their order. Inside the argument list of b.node the
    // order of evaluation would be unspecified, and one seed could give different graphs.
    for (int i = 0; i < arity(op); ++i) in[i] = random_node(b, rng, depth - 1, specials);
    return b.node(op, in[0], in[1], in[2], op == OpCode::Pw ? b.table(kSpline) : 0);
}

// Three expressions are built in one graph over 3 states, no inputs and 2 parameters. Having no
// inputs is what lets the callers pass a null input pointer.
Graph random_graph(std::mt19937_64& rng, int depth, bool specials) {
    GraphBuilder b(SlotLayout{3, 0, 2});
    for (int k = 0; k < 3; ++k) b.output(random_node(b, rng, depth, specials));
    return b.finish();
}

// Every state and parameter as a direction of its own.
const Direction kJacobianDirections[] = {{false, {}, 0}, {false, {}, 1}, {false, {}, 2},
                                         {false, 0, {}}, {false, 1, {}}};

// Always uses the interpreter, unlike run, which follows the suite's backend.
std::vector<double> eval(const Graph& g, const std::vector<double>& x, const std::vector<double>& p, double t,
                         bool* finite = nullptr) {
    // The interpreter keeps one value per node in scratch. The finite flag therefore covers
    // intermediate results too, such as log(0) inside an expression whose output is still finite.
    std::vector<double> out(g.outputs().size()), scratch(g.nodes().size());
    g.eval(EvalArgs{x.data(), nullptr, p.data(), t}, out.data(), scratch.data());
    if (finite) *finite = std::all_of(scratch.begin(), scratch.end(), [](double v) { return std::isfinite(v); });
    return out;
}

TEST(TangentGraph, RandomGraphsAgreeWithCentralDifferencesWhereSmooth) {
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> coord(-2.0, 2.0);
    int compared = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const Graph source = random_graph(rng, 1 + trial % 5, false);
        const Graph tangents = tangent_graph(source, 3, kJacobianDirections);
        for (int point = 0; point < 4; ++point) {
            // Braced lists are evaluated left to right, so the order of the random draws is fixed.
            std::vector<double> x{coord(rng), coord(rng), coord(rng)}, p{coord(rng), coord(rng)};
            const double t = coord(rng);
            // Smooth only where every intermediate value is finite.
            bool finite = false;
            eval(source, x, p, t, &finite);
            if (!finite) continue;
            std::vector<double> ext = x;
            // 3 states plus 3 seeds for each of the 5 directions makes 18 entries.
            ext.resize(3 * 6, 0.0);
            // run takes its graph by value and moves from it, so each point hands over a fresh
            // copy.
            const std::vector<double> ad = run(Graph(tangents), ext, p, t);
            for (int dir = 0; dir < 5; ++dir) {
                // The difference quotient at two step sizes: where they agree the
                // graph is smooth around the point, and the tangent must match.
                auto quotient = [&](double h) {
                    std::vector<double> xp = x, xm = x, pp = p, pm = p;
                    // Directions 0 to 2 move a state and 3 and 4 a parameter, matching
                    // kJacobianDirections. Time is held fixed.
                    double& vp = dir < 3 ? xp[dir] : pp[dir - 3];
                    double& vm = dir < 3 ? xm[dir] : pm[dir - 3];
                    vp += h, vm -= h;
                    const std::vector<double> fp = eval(source, xp, pp, t), fm = eval(source, xm, pm, t);
                    std::vector<double> q(3);
                    for (int r = 0; r < 3; ++r) q[r] = (fp[r] - fm[r]) / (2 * h);
                    return q;
                };
                const std::vector<double> q1 = quotient(1e-5), q2 = quotient(2.5e-6);
                for (int r = 0; r < 3; ++r) {
                    // The three values come first, then five tangents per output: output 2 along
                    // direction 4 is entry 3 + 2 * 5 + 4 = 17, the last of 18.
                    const double want = q2[r], got = ad[3 + r * 5 + dir];
                    const double scale = 1.0 + std::fabs(want);
                    // The centre is finite, but a shifted point may still leave the domain of a
                    // log or sqrt, so the quotients are checked for NaN and infinity as well.
                    if (!std::isfinite(q1[r]) || !std::isfinite(want) || std::fabs(q1[r] - want) > 1e-7 * scale)
                        continue;
                    ++compared;
                    ASSERT_NEAR(want, got, 1e-6 * scale) << "trial " << trial << " output " << r << " direction " << dir;
                }
            }
        }
    }
    EXPECT_GT(compared, 2000);  // the comparison is not vacuous
}

// Both graphs run in the interpreter, so a difference in the first three outputs can only come
// from how tangent_graph carried the source over.
TEST(TangentGraph, ValuesAreTheSourceGraphsBits) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const Graph source = random_graph(rng, 1 + trial % 6, true);
        const Graph tangents = tangent_graph(source, 3, kJacobianDirections);
        for (double s : {-1.25, 0.0, -0.0, 3.0, kNaN, kInf}) {
            // State 2 is the negation of state 0, so one run meets both zeros or both infinities.
            // Time and parameter 1 take the special value too.
            const std::vector<double> x{s, 0.5, -s}, p{2.0, s};
            std::vector<double> ext = x;
            ext.resize(18, 0.0);
            const std::vector<double> want = eval(source, x, p, s), got = eval(tangents, ext, p, s);
            for (int r = 0; r < 3; ++r) ASSERT_TRUE(same_bits(want[r], got[r])) << trial << ", " << s;
        }
    }
}

TEST(TangentGraph, MachineCodeAndInterpreterGiveTheSameBits) {
    // Without machine code there is nothing to compare, so the test reports itself as skipped
    // instead of passing.
    if (!NativeCode::available()) GTEST_SKIP() << "this build makes no machine code";
    std::mt19937_64 rng(99);
    // Three kinds of seeded direction: with a parameter, with both a parameter and a state, and
    // with seeds alone.
    const Direction seeded[] = {{true, 0, {}}, {true, 1, 2}, {true, {}, {}}};
    for (int trial = 0; trial < 300; ++trial) {
        const Graph source = random_graph(rng, 1 + trial % 6, trial % 2 == 0);
        // Spans let arrays of 5 and 3 directions share one loop.
        for (std::span<const Direction> dirs : {std::span<const Direction>(kJacobianDirections),
                                                std::span<const Direction>(seeded)}) {
            Graph g = tangent_graph(source, 3, dirs);
            // The group takes g over, so the interpreter runs on this copy of the same graph.
            const Graph copy = g;
            const CompiledGroup native(std::move(g), Backend::Native);
            // If the group had not been compiled to machine code, the comparison below would say
            // nothing about it.
            ASSERT_TRUE(native.native());
            for (double s : {-1.25, 0.0, -0.0, 3.0, kNaN, kInf, -kInf}) {
                std::vector<double> x(3 * (1 + dirs.size()));
                // Seeds are filled as well as states, since the seeded directions read them. Entry
                // 1 and every fourth after it hold s, so the special value reaches state 1 and
                // some seeds; entry 2 is exactly 0.5 - 0.5 = 0.
                for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 4 == 1 ? s : 0.5 - 0.25 * static_cast<double>(i);
                const std::vector<double> p{2.0, s};
                std::vector<double> a(copy.outputs().size()), b(a.size()), scratch(copy.nodes().size());
                copy.eval(EvalArgs{x.data(), nullptr, p.data(), s}, a.data(), scratch.data());
                native.run(EvalArgs{x.data(), nullptr, p.data(), s}, b.data(), scratch.data());
                // Tangents are compared as well as values: 18 results for the five unit directions
                // and 12 for the three seeded ones.
                for (std::size_t r = 0; r < a.size(); ++r)
                    ASSERT_TRUE(same_bits(a[r], b[r])) << "trial " << trial << " result " << r << " at " << s;
            }
        }
    }
}

}  // namespace
}  // namespace velmo

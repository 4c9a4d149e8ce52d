/*
 * Unrolls one integration step, or the opening of one, into a single graph. Nothing is integrated
 * here: the functions pass node ids around and append to one shared GraphBuilder. step_graph makes
 * the leaves for states, time and step size, then the chosen method alternates evaluate, which
 * copies the right-hand side for a stage, with advance, which forms a stage state. The order of
 * the b.output calls is the layout of the results, and the order of operations and operands
 * decides their rounding, so neither can be rearranged freely.
 */
#include "expr/step_graph.hpp"

#include <vector>

#include "common/dormand_prince.hpp"

namespace velmo {
namespace {

// The operands of one evaluation of the right-hand side.
struct Stage {
    const std::vector<std::uint32_t>* states;  // a node per state
    // Stages with inputs of their own lie back to back: with 2 inputs, the set of stage 3 starts
    // at u[6].
    std::uint64_t inputs_at;                   // where its inputs start in u
    std::uint32_t time;
};

// Adds the nodes of rhs with its arguments replaced by the stage's; returns
// the node of every derivative.
std::vector<std::uint32_t> evaluate(GraphBuilder& b, const Graph& rhs, const Stage& stage) {
    const std::vector<GraphNode>& nodes = rhs.nodes();
    // Maps a node index of rhs to its node in b. Operands must precede their users in rhs, because
    // id is filled in the same pass that reads it.
    std::vector<std::uint32_t> id(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const GraphNode& g = nodes[i];
        switch (g.op) {
            case OpCode::Const: id[i] = b.constant(g.value); break;
            case OpCode::Ref:
                switch (g.source) {
                    // No node is added: readers of the state are wired straight to the stage's
                    // value.
                    case Source::State: id[i] = (*stage.states)[g.index]; break;
                    case Source::Input: id[i] = b.ref(Source::Input, stage.inputs_at + g.index); break;
                    case Source::Param: id[i] = b.ref(Source::Param, g.index); break;
                    case Source::Time: id[i] = stage.time; break;
                }
                break;
            default: {
                // g.index counts within the tables of rhs, so the table is registered with b and
                // the node gets b's own index.
                const std::uint64_t table = g.op == OpCode::Pw ? b.table(rhs.tables()[g.index]) : 0;
                // All three operand entries are looked up whatever the arity, so even an unused
                // one must be a valid node index.
                id[i] = b.node(g.op, id[g.in[0]], id[g.in[1]], id[g.in[2]], table);
                break;
            }
        }
    }
    std::vector<std::uint32_t> out;
    out.reserve(rhs.outputs().size());
    for (std::uint32_t o : rhs.outputs()) out.push_back(id[o]);
    return out;
}

// x[i] + c * k[i] for every state, as the steppers write it.
std::vector<std::uint32_t> advance(GraphBuilder& b, const std::vector<std::uint32_t>& x,
                                   std::uint32_t c, const std::vector<std::uint32_t>& k) {
    std::vector<std::uint32_t> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = b.node(OpCode::Add, x[i], b.node(OpCode::Mul, c, k[i]));
    return y;
}

// The stages, candidate and error numerators of the adaptive stepper's
// attempt, operation for operation (solver/rk45.cpp): zero entries of A are
// skipped, zero weights are not.
void rk45_attempt(GraphBuilder& b, const Graph& rhs, const std::vector<std::uint32_t>& x,
                  std::uint32_t t, std::uint32_t h, std::size_t n_inputs) {
    using namespace dormand_prince;
    std::vector<std::uint32_t> k[kStages];
    for (int i = 0; i < kStages; ++i) {
        // Each stage starts again from x and adds its terms one by one, as in (x + a0 h k0) + a1 h
        // k1; summing the slopes first would round differently.
        std::vector<std::uint32_t> y = x;
        for (int j = 0; j < i; ++j) {
            // A zero term is not neutral: 0 times an infinite slope would make the state NaN.
            if (kA[i][j] == 0.0) continue;
            const std::uint32_t ah = b.node(OpCode::Mul, b.constant(kA[i][j]), h);
            y = advance(b, y, ah, k[j]);
        }
        const std::uint32_t tau = b.node(OpCode::Add, t, b.node(OpCode::Mul, b.constant(kC[i]), h));
        k[i] = evaluate(b, rhs, {&y, static_cast<std::uint64_t>(i) * n_inputs, tau});
    }
    // The weights times h do not depend on the state, so they are made once and shared by all
    // states.
    std::uint32_t hb[kStages], he[kStages];
    for (int i = 0; i < kStages; ++i) {
        hb[i] = b.node(OpCode::Mul, h, b.constant(kB[i]));
        he[i] = b.node(OpCode::Mul, h, b.constant(kE[i]));
    }
    std::vector<std::uint32_t> err(x.size());
    for (std::size_t s = 0; s < x.size(); ++s) {
        std::uint32_t cand = x[s];
        for (int i = 0; i < kStages; ++i) cand = b.node(OpCode::Add, cand, b.node(OpCode::Mul, hb[i], k[i][s]));
        // Candidates go out at once while the numerators wait in err, so two states give cand0,
        // cand1, err0, err1.
        b.output(cand);
        std::uint32_t num = b.constant(0.0);
        for (int i = 0; i < kStages; ++i) num = b.node(OpCode::Add, num, b.node(OpCode::Mul, he[i], k[i][s]));
        err[s] = num;
    }
    for (std::uint32_t e : err) b.output(e);
}

// The opening of an implicit midpoint attempt, operation for operation
// (solver/midpoint_step.cpp and Model::jacobian_differences_from).
void midpoint_opening(GraphBuilder& b, const Graph& rhs, const Graph* jacobian,
                      const std::vector<std::uint32_t>& x, std::uint32_t t, std::uint32_t dt) {
    const std::size_t n = x.size();
    const std::uint32_t half = b.node(OpCode::Mul, b.constant(0.5), dt);
    const std::uint32_t tm = b.node(OpCode::Add, t, half);
    // The predictor takes its slope at the starting states but at the midpoint time; every
    // evaluation here uses tm and the one input set at offset 0.
    const std::vector<std::uint32_t> f0 = evaluate(b, rhs, {&x, 0, tm});
    const std::vector<std::uint32_t> xn = advance(b, x, dt, f0);
    std::vector<std::uint32_t> xm(n);
    const std::uint32_t one_half = b.constant(0.5);
    for (std::size_t i = 0; i < n; ++i) xm[i] = b.node(OpCode::Mul, b.node(OpCode::Add, x[i], xn[i]), one_half);
    const std::vector<std::uint32_t> fm = evaluate(b, rhs, {&xm, 0, tm});
    for (std::uint32_t v : xn) b.output(v);
    for (std::uint32_t v : xm) b.output(v);
    for (std::uint32_t v : fm) b.output(v);
    for (std::size_t i = 0; i < n; ++i) {
        // The residual (xn - x) - dt fm is zero when xn solves the midpoint equation. For x' =
        // -2x, x = 1 and dt = 0.1: f0 = -2, xn = 0.8, xm = 0.9, fm = -1.8, so r = -0.2 + 0.18 =
        // -0.02.
        b.output(b.node(OpCode::Sub, b.node(OpCode::Sub, xn[i], x[i]), b.node(OpCode::Mul, dt, fm[i])));
    }
    if (jacobian != nullptr) {
        for (std::uint32_t v : evaluate(b, *jacobian, {&xm, 0, tm})) b.output(v);
        return;
    }
    // Differences yield a column per perturbed state, but the output is by rows, so the entries
    // are collected first: with n = 2, the effect of state 1 on derivative 0 goes to jac[1].
    std::vector<std::uint32_t> jac(n * n);
    const std::uint32_t one = b.constant(1.0);
    const std::uint32_t rel = b.constant(1e-7);
    for (std::size_t i = 0; i < n; ++i) {
        // The added one keeps the increment away from zero at xm = 0, where it is 1e-7; at xm = 9
        // it is 1e-6.
        const std::uint32_t h = b.node(OpCode::Mul, b.node(OpCode::Add, b.node(OpCode::Abs, xm[i]), one), rel);
        std::vector<std::uint32_t> xp = xm;
        xp[i] = b.node(OpCode::Add, xm[i], h);
        const std::vector<std::uint32_t> f1 = evaluate(b, rhs, {&xp, 0, tm});
        for (std::size_t j = 0; j < n; ++j) jac[j * n + i] = b.node(OpCode::Div, b.node(OpCode::Sub, f1[j], fm[j]), h);
    }
    for (std::uint32_t v : jac) b.output(v);
}

}  // namespace

// One input set per distinct stage time that the method reads, plus the step size: 2 inputs give 3
// values for Euler, 7 for Rk4 and 15 for Rk45Attempt.
std::size_t step_inputs_len(std::size_t n_inputs, StepKind method) {
    switch (method) {
        case StepKind::Euler:
        case StepKind::MidpointOpening: break;
        case StepKind::Rk4: return 3 * n_inputs + 1;
        case StepKind::Rk45Attempt: return dormand_prince::kStages * n_inputs + 1;
    }
    return n_inputs + 1;
}

Graph step_graph(const Graph& rhs, const SlotLayout& layout, StepKind method,
                 const Graph* jacobian) {
    GraphBuilder b(layout);
    const auto n_inputs = static_cast<std::size_t>(layout.n_inputs);
    std::vector<std::uint32_t> x(static_cast<std::size_t>(layout.n_states));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = b.ref(Source::State, i);
    const std::uint32_t t = b.ref(Source::Time, 0);
    // The step size is read as an ordinary input from the last slot of u, so the caller must fill
    // u to exactly this layout.
    const std::uint32_t dt = b.ref(Source::Input, step_inputs_len(n_inputs, method) - 1);

    if (method == StepKind::MidpointOpening) {
        midpoint_opening(b, rhs, jacobian, x, t, dt);
        return b.finish();
    }
    if (method == StepKind::Rk45Attempt) {
        rk45_attempt(b, rhs, x, t, dt, n_inputs);
        return b.finish();
    }
    if (method == StepKind::Euler) {
        const std::vector<std::uint32_t> k1 = evaluate(b, rhs, {&x, 0, t});
        for (std::uint32_t v : advance(b, x, dt, k1)) b.output(v);
        return b.finish();
    }

    // Only Rk4 gets here, the other methods having returned above.
    const std::uint32_t half = b.node(OpCode::Mul, b.constant(0.5), dt);
    const std::uint32_t t_half = b.node(OpCode::Add, t, half);
    const std::uint32_t t_end = b.node(OpCode::Add, t, dt);
    const std::vector<std::uint32_t> k1 = evaluate(b, rhs, {&x, 0, t});
    std::vector<std::uint32_t> y = advance(b, x, half, k1);
    const std::vector<std::uint32_t> k2 = evaluate(b, rhs, {&y, n_inputs, t_half});
    y = advance(b, x, half, k2);
    // The third stage reuses the second stage's inputs, as the stepper does.
    const std::vector<std::uint32_t> k3 = evaluate(b, rhs, {&y, n_inputs, t_half});
    // Like the earlier stages, the last one advances from x and not from the previous y, here over
    // the full step.
    y = advance(b, x, dt, k3);
    const std::vector<std::uint32_t> k4 = evaluate(b, rhs, {&y, 2 * n_inputs, t_end});

    const std::uint32_t w = b.node(OpCode::Div, dt, b.constant(6.0));
    const std::uint32_t two = b.constant(2.0);
    // The sum runs ((k1 + 2 k2) + 2 k3) + k4 before scaling by dt / 6: slopes 1, 2, 2, 3 with dt =
    // 0.6 sum to 12 and move the state by 1.2.
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::uint32_t s = b.node(OpCode::Add, k1[i], b.node(OpCode::Mul, two, k2[i]));
        s = b.node(OpCode::Add, s, b.node(OpCode::Mul, two, k3[i]));
        s = b.node(OpCode::Add, s, k4[i]);
        b.output(b.node(OpCode::Add, x[i], b.node(OpCode::Mul, w, s)));
    }
    return b.finish();
}

}  // namespace velmo

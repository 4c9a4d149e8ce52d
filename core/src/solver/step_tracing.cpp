// The generic steps run on Traced values: their operations become the graph
// of the whole step, which the model compiles to machine code on first use.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <vector>

#include "model/difference_jacobian.hpp"
#include "model/whole_steps.hpp"
#include "solver/step_code.hpp"
#include "solver/traced.hpp"

namespace velmo {

namespace {

// The largest right-hand side graphs (in nodes) that also get whole steps:
// beyond these a call per stage costs little next to the stage, and the
// longer code only adds loading time. An rk45 attempt keeps six stages'
// derivatives alive across the next stage, which stops paying off sooner.
constexpr std::size_t kMaxStepGraphRhs = 512;
constexpr std::size_t kMaxAttemptGraphRhs = 64;

// A step's arguments as graph references (see step_code.hpp).
struct StepArguments {
    std::vector<Traced> x;
    Traced t;
    InputSource source;
    std::uint64_t n_inputs;

    StepArguments(const SlotLayout& layout, InputSource source)
        : source(source), n_inputs(layout.n_inputs) {
        GraphBuilder& b = TraceScope::builder();
        for (std::uint64_t i = 0; i < layout.n_states; ++i) x.push_back(Traced::node(b.ref(Source::State, i)));
        t = Traced::node(b.ref(Source::Time, 0));
    }
    // Scalar k after the rows.
    Traced scalar(std::size_t k) const {
        return input_ref(step_scalars_at(source, static_cast<std::size_t>(n_inputs)) + k);
    }

    // Input j at the fraction theta of the interval, as IntervalInputs
    // computes it.
    Traced input(std::uint64_t j, Traced theta) const {
        switch (source) {
            case InputSource::Absent: return 0.0;
            case InputSource::Held: return input_ref(j);
            case InputSource::Interpolated: break;
        }
        return interpolate(input_ref(j), input_ref(n_inputs + j), theta);
    }
};

// The right-hand side as the generic steps call it, inlined at every call;
// inputs(i) selects the inputs at the fraction theta(i).
template <class Theta>
struct TracedRhs {
    const Graph& rhs;
    const StepArguments& args;
    Theta theta;
    int selected = 0;
    std::size_t evaluations = 0;

    void inputs(int i) { selected = i; }
    // The selected inputs, traced where the graph reads them (the fraction
    // only where the source needs it).
    std::function<Traced(std::uint64_t)> u() const {
        return [this](std::uint64_t j) {
            return args.input(j, args.source == InputSource::Interpolated ? theta(selected) : Traced());
        };
    }
    void operator()(const Traced* y, Traced tau, Traced* out) {
        inline_graph(rhs, y, u(), tau, out);
        ++evaluations;
    }
};

template <class Theta>
TracedRhs<Theta> traced_rhs(const Graph& rhs, const StepArguments& args, Theta theta) {
    return TracedRhs<Theta>{rhs, args, theta};
}

void output(const Traced* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) TraceScope::builder().output(v[i].id());
}

template <ExplicitMethod M>
void trace(M, std::size_t, const Graph& rhs, const Graph*, const StepArguments& a) {
    std::vector<Traced> x = a.x;
    const std::size_t n = x.size();
    std::vector<Traced> work(M::kWorkVectors * n);
    auto f = traced_rhs(rhs, a, [](int i) { return Traced(M::kInputAt[i]); });
    M::step(f, n, x.data(), a.t, a.scalar(0), work.data());
    assert(f.evaluations == MethodEntry<M>::kEvaluations);
    output(x.data(), n);
}

void trace(Rk45Method, std::size_t, const Graph& rhs, const Graph*, const StepArguments& a) {
    using M = Rk45Method;
    const std::size_t n = a.x.size();
    const Traced h = a.scalar(0);
    std::vector<Traced> work(M::kWorkVectors * n), cand(n), err_num(n);
    auto f = traced_rhs(rhs, a, [&](int i) { return M::stage_theta(a.t, h, i, a.scalar(3), a.scalar(4)); });
    M::attempt(f, n, a.x.data(), a.t, h, work.data(), cand.data(), err_num.data());
    assert(f.evaluations == MethodEntry<M>::kEvaluations);
    const Traced err = M::error_norm(n, a.x.data(), cand.data(), err_num.data(), a.scalar(1), a.scalar(2));
    output(cand.data(), n);
    output(&err, 1);
}

// What the opening computes: the predictor xn, the midpoint xm, the
// derivative fm there, the residual r and the Jacobian at xm.
struct Opening {
    std::vector<Traced> xn, xm, fm, r, jac;
};

Opening trace_opening_values(const Graph& rhs, const Graph* jacobian, const StepArguments& a) {
    using M = MidpointMethod;
    const std::size_t n = a.x.size();
    const Traced dt = a.scalar(0);
    Opening o{std::vector<Traced>(n), std::vector<Traced>(n), std::vector<Traced>(n),
              std::vector<Traced>(n), std::vector<Traced>(n * n)};
    std::vector<Traced> f0(n);
    auto f = traced_rhs(rhs, a, [](int i) { return Traced(M::kInputAt[i]); });
    f.inputs(0);
    const Traced half = 0.5 * dt;
    const Traced tm = a.t + half;
    M::predict(f, n, a.x.data(), tm, dt, f0.data(), o.xn.data());
    M::residual(f, n, a.x.data(), o.xn.data(), tm, dt, o.xm.data(), o.fm.data(), o.r.data());
    assert(f.evaluations == MethodEntry<M>::kEvaluations);
    if (jacobian != nullptr) {
        inline_graph(*jacobian, o.xm.data(), f.u(), tm, o.jac.data());
    } else {
        std::vector<Traced> xp(n), f1(n);
        auto at_tm = [&](const Traced* y, Traced* out) { f(y, tm, out); };
        difference_jacobian(at_tm, n, o.xm.data(), o.fm.data(), xp.data(), f1.data(), o.jac.data());
    }
    return o;
}

void trace_opening(const Graph& rhs, const Graph* jacobian, const StepArguments& a) {
    const Opening o = trace_opening_values(rhs, jacobian, a);
    for (const std::vector<Traced>* v : {&o.xn, &o.xm, &o.fm, &o.r, &o.jac}) output(v->data(), v->size());
}

// One Newton iteration from the iterate xn with its residual r, with the
// factors and pivots in matrix and pivots, or (fresh) with matrix the
// Jacobian to be factorised first; the block after it is returned
// (step_code.hpp).
void trace_block_iteration(bool fresh, const Graph& rhs, const StepArguments& a, std::vector<Traced> xn,
                           std::vector<Traced> r, std::vector<Traced> matrix, std::vector<Traced> pivots) {
    using M = MidpointMethod;
    const std::size_t n = a.x.size();
    const Traced dt = a.scalar(0);
    auto f = traced_rhs(rhs, a, [](int i) { return Traced(M::kInputAt[i]); });
    f.inputs(0);
    const Traced half = 0.5 * dt;
    const Traced tm = a.t + half;
    Traced regular = 1.0;
    if (fresh) {
        const std::vector<Traced> jac = matrix;
        regular = M::factor(n, jac.data(), half, matrix.data(), pivots.data());
    }
    std::vector<Traced> xm(n), fm(n);
    Traced res, scale;
    M::iterate(f, n, a.x.data(), tm, dt, matrix.data(), pivots.data(), xn.data(), xm.data(),
               fm.data(), r.data(), res, scale);
    assert(f.evaluations == 1);
    for (const std::vector<Traced>* v : {&xn, &xm, &fm, &r, &matrix}) output(v->data(), v->size());
    for (const Traced& v : {res, scale, regular}) output(&v, 1);
    output(pivots.data(), n);
}

// One Newton iteration on the block (step_code.hpp), with the factors of
// the Jacobian in the block (fresh) or with the factors and pivots there.
void trace_iteration(bool fresh, const Graph& rhs, const StepArguments& a) {
    const std::size_t n = a.x.size();
    auto block = [&](std::size_t at, std::size_t len) {
        std::vector<Traced> v(len);
        for (std::size_t i = 0; i < len; ++i) v[i] = a.scalar(1 + at + i);
        return v;
    };
    trace_block_iteration(fresh, rhs, a, block(0, n), block(3 * n, n), block(4 * n, n * n),
                          block(midpoint_block_pivots(n), n));
}

// The opening, then the first iteration with the factors of its Jacobian
// (step_code.hpp says what is returned).
void trace_first_iteration(const Graph& rhs, const Graph* jacobian, const StepArguments& a) {
    using M = MidpointMethod;
    const std::size_t n = a.x.size();
    const Opening o = trace_opening_values(rhs, jacobian, a);
    Traced res0, scale0;
    M::convergence(n, o.r.data(), o.xn.data(), res0, scale0);
    trace_block_iteration(true, rhs, a, o.xn, o.r, o.jac, std::vector<Traced>(n));
    // 0 where every entry of an analytic Jacobian is finite (x - x is 0
    // exactly for finite x), NaN otherwise.
    Traced finite = 0.0;
    if (jacobian != nullptr)
        for (const Traced& j : o.jac) finite = finite + (j - j);
    for (const Traced& v : {res0, scale0, finite}) output(&v, 1);
}

void trace(MidpointMethod, std::size_t piece, const Graph& rhs, const Graph* jacobian,
           const StepArguments& a) {
    switch (piece) {
        case MidpointMethod::kOpening: return trace_opening(rhs, jacobian, a);
        case MidpointMethod::kFreshIteration: return trace_iteration(true, rhs, a);
        case MidpointMethod::kFirstIteration: return trace_first_iteration(rhs, jacobian, a);
        default: return trace_iteration(false, rhs, a);
    }
}

// Whether a model of this size gets the whole step of M in machine code.
template <class M>
bool worth_tracing(M, std::size_t rhs_nodes, std::size_t, std::uint64_t) {
    if constexpr (ExplicitMethod<M>) {
        return rhs_nodes <= kMaxStepGraphRhs;
    } else {
        return rhs_nodes <= kMaxAttemptGraphRhs;
    }
}
bool worth_tracing(MidpointMethod, std::size_t rhs_nodes, std::size_t jacobian_nodes,
                   std::uint64_t n_states) {
    return rhs_nodes <= kMaxAttemptGraphRhs && jacobian_nodes <= kMaxStepGraphRhs &&
           n_states <= kMaxMidpointPieceStates;
}

}  // namespace

std::size_t whole_step_slots() {
    std::size_t slots = 0;
    for_each_method([&](auto method) {
        using M = decltype(method);
        for (std::size_t piece = 0; piece < step_pieces<M>(); ++piece)
            slots = std::max(slots, step_slot<M>(InputSource::Interpolated, piece) + 1);
    });
    return slots;
}

std::optional<Graph> whole_step_graph(std::size_t slot, const Graph& rhs, const Graph* jacobian,
                                      const SlotLayout& layout) {
    std::optional<Graph> graph;
    const std::size_t rhs_nodes = rhs.nodes().size();
    const std::size_t jacobian_nodes = jacobian != nullptr ? jacobian->nodes().size() : 0;
    for_each_method([&](auto method) {
        using M = decltype(method);
        for (std::size_t piece = 0; piece < step_pieces<M>(); ++piece) {
            for (InputSource source :
                 {InputSource::Absent, InputSource::Held, InputSource::Interpolated}) {
                if (step_slot<M>(source, piece) != slot) continue;
                // Without inputs every run's source is Absent (IntervalInputs).
                if (layout.n_inputs == 0 && source != InputSource::Absent) return;
                if (!worth_tracing(method, rhs_nodes, jacobian_nodes, layout.n_states)) return;
                GraphBuilder builder(layout);
                const TraceScope scope(builder);
                trace(method, piece, rhs, jacobian, StepArguments(layout, source));
                graph = builder.finish();
            }
        }
    });
    return graph;
}

}  // namespace velmo

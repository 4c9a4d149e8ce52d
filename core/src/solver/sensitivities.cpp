#include "solver/sensitivities.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/messages.hpp"
#include "solver/cancellation.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/lu_impl.hpp"
#include "solver/method_dispatch.hpp"
#include "solver/model_rhs.hpp"
#include "solver/rk45_interval.hpp"
#include "solver/small_dim.hpp"
#include "solver/tangent.hpp"

namespace velmo {

namespace {

// The tangent steps read in u one input vector per stage that selects one
// (the driver computes them as the plain step does), then the step size.
template <class M>
constexpr std::size_t stage_input_vectors() {
    if constexpr (std::is_same_v<M, Rk45Method>) {
        return static_cast<std::size_t>(M::kStages);
    } else {
        return std::size(M::kInputAt);
    }
}

template <class M>
std::size_t step_size_at(std::size_t n_inputs) {
    return stage_input_vectors<M>() * n_inputs;
}

// The directions of one call, and what they were chosen by.
struct Directions {
    std::vector<Direction> list;
    SensitivityWrt wrt;

    std::size_t size() const { return list.size(); }
    operator std::span<const Direction>() const { return list; }  // NOLINT: passed where a span is wanted
};

// The pieces of code a call runs.
enum class CodeKind : std::uint8_t { Step, Attempt, SeededRhs, Linearised, Outputs };

// The code of `kind` for these directions, traced and compiled on the
// model's first call that needs it, then kept with the model's code.
template <class Make>
const CompiledGroup& derived_code(const Model& model, CodeKind kind, SolverMethod method,
                                  const Directions& dirs, Make make) {
    const std::uint64_t key = static_cast<std::uint64_t>(kind) << 16 |
                              static_cast<std::uint64_t>(method) << 8 |
                              static_cast<std::uint64_t>(dirs.wrt);
    return model.code().derived.get(key, [&] { return CompiledGroup(make(), model.backend()); });
}

// The n states with their d tangents each, read from the seed block that
// follows the states (state i's tangent j at slot n + i * d + j).
std::vector<Tangent> seeded_states(GraphBuilder& b, std::size_t n, std::size_t d) {
    std::vector<Tangent> x;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint32_t> seeds(d);
        for (std::size_t j = 0; j < d; ++j) seeds[j] = b.ref(Source::State, n + i * d + j);
        x.emplace_back(b.ref(Source::State, i), std::move(seeds));
    }
    return x;
}

// The nodes the results depend on, in their order. A traced step also holds
// what the step computes for its own use (an rk45 attempt's error estimate,
// and its tangents), which the derivative never reads, and every node of a
// graph is computed at every run. Each node is the same operation on the
// same operands as before, so the results keep their bits.
Graph live_part(const Graph& g, const SlotLayout& layout) {
    const std::vector<GraphNode>& nodes = g.nodes();
    std::vector<char> live(nodes.size(), 0);
    for (std::uint32_t o : g.outputs()) live[o] = 1;
    for (std::size_t i = nodes.size(); i-- > 0;) {
        if (!live[i]) continue;
        for (int k = 0; k < arity(nodes[i].op); ++k) live[nodes[i].in[k]] = 1;
    }
    GraphBuilder b(layout);
    std::vector<std::uint32_t> to(nodes.size(), 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!live[i]) continue;
        const GraphNode& n = nodes[i];
        if (n.op == OpCode::Const) {
            to[i] = b.constant(n.value);
        } else if (n.op == OpCode::Ref) {
            to[i] = b.ref(n.source, n.index);
        } else {
            const std::uint64_t table = n.op == OpCode::Pw ? b.table(g.tables()[n.index]) : 0;
            to[i] = b.node(n.op, to[n.in[0]], to[n.in[1]], to[n.in[2]], table);
        }
    }
    for (std::uint32_t o : g.outputs()) b.output(to[o]);
    return b.finish();
}

template <ExplicitMethod M>
Graph trace_tangent_step(const Graph& rhs, const SlotLayout& layout, std::span<const Direction> dirs) {
    GraphBuilder b(layout);
    const TangentScope scope(b, dirs.size());
    const std::size_t n = static_cast<std::size_t>(layout.n_states), d = dirs.size();
    std::vector<Tangent> x = seeded_states(b, n, d);
    // Time and the step size are held: no tangents.
    const Tangent t(b.ref(Source::Time, 0), {});
    const Tangent dt(b.ref(Source::Input, step_size_at<M>(static_cast<std::size_t>(layout.n_inputs))), {});
    std::vector<Tangent> work(M::kWorkVectors * n);
    TangentRhs f{rhs, layout.n_inputs, dirs};
    M::step(f, n, x.data(), t, dt, work.data());
    assert(f.evaluations == MethodEntry<M>::kEvaluations);
    for (const Tangent& v : x) b.output(v.value());
    const std::uint32_t zero = b.constant(0.0);
    for (const Tangent& v : x)
        for (std::size_t j = 0; j < d; ++j) b.output(v.tangent(j) == kZeroTangent ? zero : v.tangent(j));
    return b.finish();
}

// One rk45 attempt with tangents, the step size held: it reads the inputs of
// its seven stages, then the step size, rtol and atol, and the seed block
// after the states; its results are the candidate, the candidate's
// tangents, then the error norm. The values are the attempt's own
// operations, as the run's attempts compute them.
Graph trace_tangent_attempt(const Graph& rhs, const SlotLayout& layout, std::span<const Direction> dirs) {
    using M = Rk45Method;
    GraphBuilder b(layout);
    const TangentScope scope(b, dirs.size());
    const std::size_t n = static_cast<std::size_t>(layout.n_states), d = dirs.size();
    const std::size_t h_at = step_size_at<M>(static_cast<std::size_t>(layout.n_inputs));
    std::vector<Tangent> x = seeded_states(b, n, d);
    const Tangent t(b.ref(Source::Time, 0), {});
    const Tangent h(b.ref(Source::Input, h_at), {});
    const Tangent rtol(b.ref(Source::Input, h_at + 1), {}), atol(b.ref(Source::Input, h_at + 2), {});
    std::vector<Tangent> work(M::kWorkVectors * n), cand(n), err_num(n);
    TangentRhs f{rhs, layout.n_inputs, dirs};
    M::attempt(f, n, x.data(), t, h, work.data(), cand.data(), err_num.data());
    const Tangent err = M::error_norm(n, x.data(), cand.data(), err_num.data(), rtol, atol);
    for (const Tangent& v : cand) b.output(v.value());
    const std::uint32_t zero = b.constant(0.0);
    for (const Tangent& v : cand)
        for (std::size_t j = 0; j < d; ++j) b.output(v.tangent(j) == kZeroTangent ? zero : v.tangent(j));
    b.output(err.value());
    return live_part(b.finish(), layout);
}

Directions directions_of(const Model& model, SensitivityWrt wrt) {
    Directions dirs{{}, wrt};
    if (wrt != SensitivityWrt::InitialState)
        for (std::uint64_t j = 0; j < model.n_params(); ++j) dirs.list.push_back(Direction{true, j, {}});
    if (wrt != SensitivityWrt::Params)
        for (std::uint64_t i = 0; i < model.n_states(); ++i) dirs.list.push_back(Direction{true, {}, {}});
    return dirs;
}

// The outputs and their tangents at every grid point, from the states and
// their tangents there. The values are the tangent graph's own: the outputs'
// operations, so the bits simulate records.
ResultVector record_outputs(const Model& model, SimResult& sim, const Directions& dirs,
                                   const ResultVector& dx) {
    const std::size_t n = static_cast<std::size_t>(model.n_states()), d = dirs.size();
    const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
    const Graph& outputs = model.code().outputs.graph();
    const std::size_t m = outputs.outputs().size();
    const std::size_t points = sim.t.size();
    ResultVector out(points * m * d);
    sim.outputs.resize(points * m);
    if (m == 0) return out;
    const CompiledGroup& code = derived_code(model, CodeKind::Outputs, SolverMethod{}, dirs,
                                             [&] { return tangent_graph(outputs, n, dirs); });
    std::vector<double> xe(n * (1 + d)), results(m * (1 + d)), scratch(code.scratch_len());
    const double none = 0.0;
    for (std::size_t i = 0; i < points; ++i) {
        std::copy_n(sim.x.data() + i * n, n, xe.data());
        std::copy_n(dx.data() + i * n * d, n * d, xe.data() + n);
        const double* u = n_inputs > 0 ? sim.u.data() + i * n_inputs : &none;
        code.run(EvalArgs{xe.data(), u, model.param_values().data(), sim.t[i]}, results.data(), scratch.data());
        std::copy_n(results.data(), m, sim.outputs.data() + i * m);
        std::copy_n(results.data() + m, m * d, out.data() + i * m * d);
    }
    return out;
}

// What a run in one pass records as simulate does: the grid, the states and
// inputs at every grid point, and the energies where the options ask for
// them (the outputs come with their tangents, record_outputs).
struct Recording {
    const Model& model;
    std::span<const double> t;
    SimResult& sim;
    IntervalInputs inputs;
    SolverWorkspace ws;

    // Rows of a model without inputs carry nothing (as simulate has it).
    static IntervalInputs inputs_of(const Model& model, const InputSeries& series, std::size_t points) {
        const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
        const double* rows = series.rows && n_inputs > 0 ? series.rows->data() : nullptr;
        return IntervalInputs(rows, n_inputs, points, series.interp);
    }

    Recording(const Model& model, std::span<const double> t, const InputSeries& series,
              const SolverOptions& options, SolverMethod method, SimResult& sim)
        : model(model), t(t), sim(sim), inputs(inputs_of(model, series, t.size())), ws(model, method) {
        const std::size_t points = t.size();
        sim.method = method;
        sim.t.assign(t.begin(), t.end());
        sim.x.resize(points * model.n_states());
        sim.u.resize(points * model.n_inputs());
        if (options.record_energy) {
            sim.energy.resize(points);
            sim.supplied_power.resize(points);
        }
    }

    // Grid point i, where the run has the state x.
    void point(std::size_t i, const double* x) {
        const std::size_t n = static_cast<std::size_t>(model.n_states());
        const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
        std::copy_n(x, n, sim.x.data() + i * n);
        double* ui = ws.u.data();
        inputs.at_point(i, ui);
        std::copy_n(ui, n_inputs, sim.u.data() + i * n_inputs);
        if (!sim.energy.empty()) {
            const std::span<const double> xs(x, n);
            sim.energy[i] = model.energy(xs, ws.eval);
            sim.supplied_power[i] =
                model.supplied_power(xs, std::span<const double>(ui, n_inputs), t[i], ws.eval);
        }
    }
};

bool all_finite(const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Right-hand sides larger than this (in nodes) take their steps stage by
// stage (StagedRhs) rather than as one traced graph: a whole step keeps its
// stages' derivatives alive across the next stage, with tangents d + 1 times
// as many, and its code then spends its time moving them in and out of
// registers, while stage by stage the combinations of the stages run as
// vector loops.
constexpr std::size_t kMaxWholeStepRhs = 64;

bool staged(const Model& model) { return model.code().rhs.graph().nodes().size() > kMaxWholeStepRhs; }

// The right-hand side's tangent graph for these directions: (y, Y) to (f, F)
// in the layout of the state and its tangents.
const CompiledGroup& seeded_rhs_code(const Model& model, const Directions& dirs) {
    return derived_code(model, CodeKind::SeededRhs, SolverMethod{}, dirs, [&] {
        return tangent_graph(model.code().rhs.graph(), model.n_states(), dirs);
    });
}

// The right-hand side as a method's generic step calls it over the n (1 + d)
// values of (x, S), so that the step advances the state and its tangents
// together. The combinations of the stages are linear and their
// coefficients hold no tangent, so on the tangents they are the operations
// the traced step applies to them: a tangent that is zero by construction
// there is +0.0 here, and adds nothing, since a sum that starts from S
// never is -0.0 and the coefficients are finite. theta(i): where stage i's
// inputs lie in interval k.
template <class Theta>
struct StagedRhs {
    const CompiledGroup& code;
    const IntervalInputs& series;
    std::size_t k;
    Theta theta;
    double* u;
    const double* params;
    double* scratch;

    void inputs(int i) { series.at(k, theta(i), u); }
    void operator()(const double* y, double tau, double* out) { code.run(EvalArgs{y, u, params, tau}, out, scratch); }
};

// The buffers of a staged step.
struct StagedBuffers {
    const CompiledGroup& code;
    const double* params;
    std::size_t all;  // n (1 + d)
    std::vector<double> u, work, err_num, scratch;

    StagedBuffers(const CompiledGroup& code, const Model& model, std::size_t d, std::size_t work_vectors)
        : code(code), params(model.param_values().data()),
          all(static_cast<std::size_t>(model.n_states()) * (1 + d)),
          u(std::max<std::size_t>(static_cast<std::size_t>(model.n_inputs()), 1), 0.0), work(work_vectors * all),
          err_num(all), scratch(code.scratch_len()) {}

    template <class Theta>
    StagedRhs<Theta> rhs(const IntervalInputs& series, std::size_t k, Theta theta) {
        return StagedRhs<Theta>{code, series, k, theta, u.data(), params, scratch.data()};
    }
};

// A step of euler or rk4 from (x, S) over interval k into out, as one call
// of the traced tangent step.
template <ExplicitMethod M>
struct WholeStep {
    const CompiledGroup& code;
    const IntervalInputs& series;
    const double* params;
    std::size_t n_inputs;
    std::vector<double> su, scratch;

    WholeStep(const CompiledGroup& code, const IntervalInputs& series, const Model& model)
        : code(code), series(series), params(model.param_values().data()),
          n_inputs(static_cast<std::size_t>(model.n_inputs())), su(step_size_at<M>(n_inputs) + 1),
          scratch(code.scratch_len()) {}

    void operator()(std::size_t k, double t0, double dt, const double* xe, double* out) {
        for (std::size_t i = 0; i < stage_input_vectors<M>(); ++i) series.at(k, M::kInputAt[i], su.data() + i * n_inputs);
        su[step_size_at<M>(n_inputs)] = dt;
        code.run(EvalArgs{xe, su.data(), params, t0}, out, scratch.data());
    }
};

// The same step stage by stage: the method's own step over (x, S).
template <ExplicitMethod M>
struct StagedStep {
    const IntervalInputs& series;
    StagedBuffers buffers;

    void operator()(std::size_t k, double t0, double dt, const double* xe, double* out) {
        std::copy_n(xe, buffers.all, out);
        auto f = buffers.rhs(series, k, FixedFractions<M>{});
        M::step(f, buffers.all, out, t0, dt, buffers.work.data());
    }
};

// Euler and rk4 in one pass: the tangent step's values are the step's own
// operations in the step's order (tangent.hpp), so the states it gives are
// simulate's bits, and the run need not be made twice. It fails where
// simulate fails, with simulate's errors, and records what simulate records.
template <ExplicitMethod M, class Step>
Result<void, SimError> explicit_run(const Model& model, std::span<const double> x0, std::span<const double> t,
                                    const Directions& dirs, const SolverOptions& options, Recording& rec,
                                    Step& step, SensitivityResult& result) {
    const std::size_t n = static_cast<std::size_t>(model.n_states()), d = dirs.size();
    const std::size_t points = t.size();
    // xe: the state, then its tangents (n x d); the step writes both into out.
    std::vector<double> xe(n * (1 + d)), out(n * (1 + d));
    std::copy(x0.begin(), x0.end(), xe.begin());
    std::copy_n(result.dx.data(), n * d, xe.data() + n);
    if (!all_finite(xe.data(), n)) return fail(SimError::non_finite(messages::kTheState, t[0]));
    rec.point(0, xe.data());
    Checkpoint checkpoint(options.cancel);
    for (std::size_t k = 0; k + 1 < points; ++k) {
        if (checkpoint.stop()) return fail(SimError::cancelled());
        step(k, t[k], t[k + 1] - t[k], xe.data(), out.data());
        if (!all_finite(out.data(), n)) return fail(SimError::non_finite(messages::kTheState, t[k + 1]));
        std::swap(xe, out);
        std::copy_n(xe.data() + n, n * d, result.dx.data() + (k + 1) * n * d);
        rec.point(k + 1, xe.data());
    }
    result.sim.stats.steps = points - 1;
    result.sim.stats.rhs_evals = (points - 1) * MethodEntry<M>::kEvaluations;
    return {};
}

template <ExplicitMethod M>
Result<void, SimError> explicit_run(M, const Model& model, std::span<const double> x0,
                                    std::span<const double> t, const InputSeries& series,
                                    const Directions& dirs, const SolverOptions& options,
                                    SensitivityResult& result) {
    Recording rec(model, t, series, options, MethodEntry<M>::kMethod, result.sim);
    if (staged(model)) {
        StagedStep<M> step{rec.inputs, StagedBuffers(seeded_rhs_code(model, dirs), model, dirs.size(), M::kWorkVectors)};
        return explicit_run<M>(model, x0, t, dirs, options, rec, step, result);
    }
    const SlotLayout layout{model.n_states(), model.n_inputs(), model.n_params()};
    const CompiledGroup& code = derived_code(model, CodeKind::Step, MethodEntry<M>::kMethod, dirs, [&] {
        return trace_tangent_step<M>(model.code().rhs.graph(), layout, dirs);
    });
    WholeStep<M> step(code, rec.inputs, model);
    return explicit_run<M>(model, x0, t, dirs, options, rec, step, result);
}

// An rk45 attempt with tangents from (x, S) at ta with step h: the candidate
// and its tangents (n (1 + d) values, laid out as (x, S)) into cand; returns
// the error norm. The interval (k, t0, span) is set by the driver.
struct AttemptPlace {
    std::size_t k = 0;
    double t0 = 0.0, span = 0.0;
};

// In one call of the traced tangent attempt.
struct WholeAttempt {
    const CompiledGroup& code;
    const IntervalInputs& inputs;
    const double* params;
    std::size_t n, d, n_inputs;
    std::vector<double> su, out, scratch;

    WholeAttempt(const CompiledGroup& code, const IntervalInputs& inputs, const Model& model, std::size_t d,
                 const SolverOptions& options)
        : code(code), inputs(inputs), params(model.param_values().data()),
          n(static_cast<std::size_t>(model.n_states())), d(d), n_inputs(static_cast<std::size_t>(model.n_inputs())),
          su(step_size_at<Rk45Method>(n_inputs) + 3), out(n * (1 + d) + 1), scratch(code.scratch_len()) {
        const std::size_t h_at = step_size_at<Rk45Method>(n_inputs);
        su[h_at + 1] = options.rtol;
        su[h_at + 2] = options.atol;
    }

    double operator()(const AttemptPlace& at, double ta, double h, const double* xe, double* cand) {
        using M = Rk45Method;
        for (int i = 0; i < M::kStages; ++i)
            inputs.at(at.k, M::stage_theta(ta, h, i, at.t0, at.span), su.data() + static_cast<std::size_t>(i) * n_inputs);
        su[step_size_at<M>(n_inputs)] = h;
        code.run(EvalArgs{xe, su.data(), params, ta}, out.data(), scratch.data());
        std::copy_n(out.data(), n * (1 + d), cand);
        return out[n * (1 + d)];
    }
};

// The same attempt stage by stage: the method's own attempt over (x, S).
struct StagedAttempt {
    const IntervalInputs& series;
    const SolverOptions& options;
    std::size_t n;
    StagedBuffers buffers;

    double operator()(const AttemptPlace& at, double ta, double h, const double* xe, double* cand) {
        using M = Rk45Method;
        auto f = buffers.rhs(series, at.k, [&](int i) { return M::stage_theta(ta, h, i, at.t0, at.span); });
        M::attempt(f, buffers.all, xe, ta, h, buffers.work.data(), cand, buffers.err_num.data());
        return M::error_norm(n, xe, cand, buffers.err_num.data(), options.rtol, options.atol);
    }
};

// An attempt above as rk45_interval makes it: from the state and its
// tangents (n (1 + d) values) at t with step h.
template <class Attempt>
struct TangentAttempt {
    Attempt& attempt;
    std::vector<double> cand;
    AttemptPlace place;

    void begin_interval(const IntervalInputs&, std::size_t k, double t0, double span) {
        place = {k, t0, span};
    }
    double operator()(const double* x, double t, double h) { return attempt(place, t, h, x, cand.data()); }
    const double* candidate() const { return cand.data(); }
};

// rk45 in one pass, as explicit_run: every attempt carries its candidate's
// tangents, and an accepted one hands them on with its state. The derivative
// is that of each accepted attempt with its step size held as taken. The
// attempts across an interval are the run's own loop (rk45_interval.hpp), so
// that it takes the run's steps and fails where the run fails.
template <class Attempt>
Result<void, SimError> adaptive_run(const Model& model, std::span<const double> x0, std::span<const double> t,
                                    const Directions& dirs, const SolverOptions& options, Recording& rec,
                                    Attempt& attempt, SensitivityResult& result) {
    const std::size_t n = static_cast<std::size_t>(model.n_states()), d = dirs.size();
    const std::size_t points = t.size();
    std::vector<double> xe(n * (1 + d));
    std::copy(x0.begin(), x0.end(), xe.begin());
    std::copy_n(result.dx.data(), n * d, xe.data() + n);
    if (!all_finite(xe.data(), n)) return fail(SimError::non_finite(messages::kTheState, t[0]));
    rec.point(0, xe.data());
    Checkpoint checkpoint(options.cancel);
    TangentAttempt<Attempt> tangent_attempt{attempt, std::vector<double>(xe.size()), {}};
    double carried_step = 0.0;
    for (std::size_t k = 0; k + 1 < points; ++k) {
        const double t1 = t[k + 1];
        auto advanced = rk45_interval(tangent_attempt, rec.inputs, k, xe.size(), xe.data(), t[k], t1,
                                      options, carried_step, checkpoint, result.sim.stats);
        if (!advanced.ok()) return advanced;
        if (!all_finite(xe.data(), n)) return fail(SimError::non_finite(messages::kTheState, t1));
        std::copy_n(xe.data() + n, n * d, result.dx.data() + (k + 1) * n * d);
        rec.point(k + 1, xe.data());
    }
    return {};
}

// rk45's attempts whole for small right-hand sides, stage by stage for
// larger ones (kMaxWholeStepRhs).
Result<void, SimError> adaptive_run(const Model& model, std::span<const double> x0, std::span<const double> t,
                                    const InputSeries& series, const Directions& dirs,
                                    const SolverOptions& options, SensitivityResult& result) {
    Recording rec(model, t, series, options, SolverMethod::Rk45, result.sim);
    if (staged(model)) {
        StagedAttempt attempt{rec.inputs, options, static_cast<std::size_t>(model.n_states()),
                              StagedBuffers(seeded_rhs_code(model, dirs), model, dirs.size(), Rk45Method::kWorkVectors)};
        return adaptive_run(model, x0, t, dirs, options, rec, attempt, result);
    }
    const SlotLayout layout{model.n_states(), model.n_inputs(), model.n_params()};
    const CompiledGroup& code = derived_code(model, CodeKind::Attempt, SolverMethod::Rk45, dirs, [&] {
        return trace_tangent_attempt(model.code().rhs.graph(), layout, dirs);
    });
    WholeAttempt attempt(code, rec.inputs, model, dirs.size(), options);
    return adaptive_run(model, x0, t, dirs, options, rec, attempt, result);
}

// Every converged midpoint (sub)step, retries included, differentiated by
// the implicit function theorem at its converged iterate: x' = x + dt f(xm)
// with xm = (x + x')/2 gives (I - dt/2 J) S' = S + dt (J S + F_p) - dt/2 J S,
// J and F_p exact at xm. n: the number of states, a compile-time constant for
// small models (with_small_dim), whose steps cost little more than the
// bookkeeping around them.
template <class Dim>
Result<void, SimError> implicit_tangents(const Model& model, std::span<const double> t,
                                         const InputSeries& series, const Directions& dirs,
                                         const std::vector<double>& steps,
                                         const SolverOptions& options, ResultVector& dx, Dim n) {
    const std::size_t d = dirs.size();
    const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
    const std::size_t k_all = n + d;
    // J (its columns: the n unseeded unit-state directions) and J S + F_p (the
    // call's directions) from one evaluation of the values at xm.
    std::vector<Direction> both;
    for (std::size_t i = 0; i < n; ++i) both.push_back(Direction{false, {}, i});
    both.insert(both.end(), dirs.list.begin(), dirs.list.end());
    const CompiledGroup& code = derived_code(model, CodeKind::Linearised, SolverMethod::Midpoint, dirs,
                                             [&] { return tangent_graph(model.code().rhs.graph(), n, both); });
    const IntervalInputs inputs(series.rows ? series.rows->data() : nullptr, n_inputs, t.size(), series.interp);
    std::vector<double> u(std::max<std::size_t>(n_inputs, 1), 0.0), xe(n * (1 + k_all)), lin(n * (1 + k_all)),
        j(n * n), m(n * n), rhs_cols(n), s(dx.begin(), dx.begin() + static_cast<std::ptrdiff_t>(n * d)),
        scratch(code.scratch_len());
    std::vector<std::size_t> pivots(n);
    const double* params = model.param_values().data();
    Checkpoint checkpoint(options.cancel);
    const std::size_t record = 2 + 2 * n;
    std::size_t k = 0;
    for (std::size_t next = 0; next + record <= steps.size(); next += record) {
        if (checkpoint.stop()) return fail(SimError::cancelled());
        const double* a = steps.data() + next;
        const double ts = a[0], dt = a[1];
        // Steps come in time order; one at or past an interval's end belongs to a later one.
        while (k + 2 < t.size() && ts >= t[k + 1]) {
            std::copy_n(s.data(), n * d, dx.data() + (k + 1) * n * d);
            ++k;
        }
        const double half = 0.5 * dt, tm = ts + half;
        inputs.at(k, MidpointMethod::kInputAt[0], u.data());
        const double* xm = a + 2 + n;
        for (std::size_t r = 0; r < n; ++r) xe[r] = xm[r];
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < d; ++c) xe[n + r * k_all + n + c] = s[r * d + c];
        code.run(EvalArgs{xe.data(), u.data(), params, tm}, lin.data(), scratch.data());
        // Row r of lin's tangents: J's row r, then row r of J S + F_p.
        const double* g = lin.data() + n;
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) j[r * n + c] = g[r * k_all + c];
        MidpointMethod::iteration_matrix(n, j.data(), half, m.data());
        const bool factored = lu_detail::factorize(m.data(), pivots.data(), n);
        for (std::size_t col = 0; col < d; ++col) {
            for (std::size_t r = 0; r < n; ++r) {
                double js = 0.0;
                for (std::size_t c = 0; c < n; ++c) js += j[r * n + c] * s[c * d + col];
                rhs_cols[r] = s[r * d + col] + dt * g[r * k_all + n + col] - half * js;
            }
            if (factored) {
                lu_detail::solve(m.data(), pivots.data(), n, rhs_cols.data());
            } else {
                for (std::size_t r = 0; r < n; ++r) rhs_cols[r] = std::numeric_limits<double>::quiet_NaN();
            }
            for (std::size_t r = 0; r < n; ++r) s[r * d + col] = rhs_cols[r];
        }
    }
    for (; k + 1 < t.size(); ++k) std::copy_n(s.data(), n * d, dx.data() + (k + 1) * n * d);
    return {};
}

}  // namespace

Graph explicit_tangent_step_graph(SolverMethod method, const Graph& rhs, const SlotLayout& layout,
                                  std::span<const Direction> directions) {
    return with_method(method, [&](auto m) -> Graph {
        if constexpr (ExplicitMethod<decltype(m)>) {
            return trace_tangent_step<decltype(m)>(rhs, layout, directions);
        } else {
            return Graph{};
        }
    });
}

Result<SensitivityResult, SimError> simulate_sensitivities(const Model& model,
                                                           std::span<const double> x0,
                                                           std::span<const double> t,
                                                           const InputSeries& inputs,
                                                           SolverMethod method,
                                                           const SolverOptions& options,
                                                           SensitivityWrt wrt) {
    std::optional<std::size_t> input_len;
    if (inputs.rows) input_len = inputs.rows->size();
    if (auto checked = check_simulation_arguments(model, x0.size(), t, input_len); !checked)
        return fail(std::move(checked).error());
    SensitivityResult result;
    const Directions dirs = directions_of(model, wrt);
    const std::size_t n = static_cast<std::size_t>(model.n_states()), d = dirs.size();
    result.directions = d;
    result.dx.assign(t.size() * n * d, 0.0);
    // The initial state's own directions start as the identity.
    if (wrt != SensitivityWrt::Params)
        for (std::size_t i = 0; i < n; ++i) result.dx[i * d + (d - n) + i] = 1.0;

    Result<void, SimError> r = with_method(method, [&](auto m) -> Result<void, SimError> {
        if constexpr (ExplicitMethod<decltype(m)>) {
            return explicit_run(m, model, x0, t, inputs, dirs, options, result);
        } else if constexpr (std::is_same_v<decltype(m), Rk45Method>) {
            return adaptive_run(model, x0, t, inputs, dirs, options, result);
        } else {
            // The derivative follows the (sub)steps the run took. The log
            // holds at least one record of 2 + 2 n values per interval: room
            // for those spares its growth the copies.
            std::vector<double> steps;
            steps.reserve((t.size() - 1) * (2 + 2 * static_cast<std::size_t>(model.n_states())));
            SolverOptions run_options = options;
            run_options.accepted_attempts = &steps;
            run_options.record_outputs = false;  // they come with their tangents
            auto sim = simulate(model, x0, t, inputs, method, run_options);
            if (!sim) return fail(std::move(sim).error());
            result.sim = std::move(sim).value();
            return with_small_dim(static_cast<std::size_t>(model.n_states()), [&](auto dim) {
                return implicit_tangents(model, t, inputs, dirs, steps, options, result.dx, dim);
            });
        }
    });
    if (!r) return fail(std::move(r).error());
    if (options.record_outputs) result.doutputs = record_outputs(model, result.sim, dirs, result.dx);
    return result;
}

}  // namespace velmo

// W runs of a batch in lockstep (see lockstep.hpp). The drivers here keep
// the control flow of each lane (which lanes still integrate an interval,
// which leave); the arithmetic is the generic steps' (solver/*_method.hpp)
// or the model's whole-step machine code, for all lanes at once.

#include "solver/lockstep.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/lanes.hpp"
#include "expr/native/native_code.hpp"
#include "model/difference_jacobian.hpp"
#include "solver/interval_inputs.hpp"
#include "solver/lane_buffer.hpp"
#include "solver/lane_eval.hpp"
#include "solver/lane_steps_alone.hpp"
#include "solver/lu_impl.hpp"
#include "solver/method_dispatch.hpp"
#include "solver/step_code.hpp"
#include "solver/steps.hpp"

namespace velmo {

#ifdef VELMO_AVX2_LANES
// Four lanes with the drivers compiled for AVX2 (lockstep_avx2.cpp).
Result<void, SimError> run_group_avx2(const Model& model, LaneFeed& feed,
                                      std::span<const double> t, const InputSeries& inputs,
                                      SolverMethod method, const SolverOptions& options);
#endif

// Adds to lockstep_counts (defined by the ordinary build, for both): runs
// that ended in lanes, and those of them that left, or that stepped alone
// for a while and finished in lockstep.
void count_lockstep(std::uint64_t lanes, std::uint64_t left);

namespace {

#ifndef VELMO_LOCKSTEP_DRIVERS_ONLY
std::atomic<std::uint64_t> g_lanes{0};
std::atomic<std::uint64_t> g_left{0};

// Set by tests; -1: the rule, or the environment.
std::atomic<int> g_width{-1};

// Read at every batch, so that a benchmark can switch lockstep off and on
// between batches of one process.
int width_from_environment() {
    const char* v = std::getenv("VELMO_LOCKSTEP");
    if (v == nullptr) return -1;
    const std::string_view s(v);
    if (s == "off" || s == "0") return 0;
    if (s == "2") return 2;
    if (s == "4") return 4;
    return -1;
}

int chosen_width() {
    const int w = g_width.load(std::memory_order_relaxed);
    return w >= 0 ? w : width_from_environment();
}
#endif

// The whole step's machine code for a group of runs. The lanes' scratch is
// sized by LaneEval::fit, so the scalar workspace it would grow is a
// throwaway.
template <class M>
const CompiledGroup* lane_step_code(const Model& model, InputSource source, std::size_t piece = 0) {
    EvalWorkspace unused;
    return step_code<M>(model, source, unused, piece);
}

#ifndef VELMO_LOCKSTEP_DRIVERS_ONLY
// The lane code of every group a lockstep run of `method` evaluates, made
// on the first batch that needs it (once per group and width).
void compile_lanes(const Model& model, SolverMethod method, InputSource source, int width) {
    const ModelCode& code = model.code();
    std::vector<const CompiledGroup*> groups{&code.rhs, &code.energy, &code.jacobian};
    with_method(method, [&](auto m) {
        using M = decltype(m);
        for (std::size_t piece = 0; piece < lane_step_pieces<M>(); ++piece) {
            if (const CompiledGroup* step = lane_step_code<M>(model, source, piece))
                groups.push_back(step);
        }
    });
    CompiledGroup::compile_lanes_together(groups, width);
}
#endif

template <int W>
struct Group {
    using S = Lanes<W>;

    const Model& model;
    LaneFeed& feed;
    // Each lane's run; a lane without one counts as left.
    LaneRun runs[W] = {};
    LaneEnd ends[W];
    std::span<const double> t;
    IntervalInputs inputs;
    const SolverOptions& options;

    std::size_t n, n_inputs, n_params;
    LaneEval<W> eval;
    LaneBuffer x, p, tl, u, zeros, time_zero, energy, work, su, out, row;
    Checkpoint checkpoint;

    Group(const Model& model, LaneFeed& feed, std::span<const double> t, IntervalInputs inputs,
          const SolverOptions& options, std::size_t work_vectors, std::size_t out_len)
        : model(model),
          feed(feed),
          t(t),
          inputs(inputs),
          options(options),
          n(static_cast<std::size_t>(model.n_states())),
          n_inputs(static_cast<std::size_t>(model.n_inputs())),
          n_params(static_cast<std::size_t>(model.n_params())),
          eval(model.code().scratch_len),
          x(n * W),
          p(std::max<std::size_t>(n_params, 1) * W),
          tl(W),
          u(std::max<std::size_t>(n_inputs, 1) * W),
          zeros(std::max<std::size_t>(n_inputs, 1) * W),
          time_zero(W),
          energy(W),
          work(std::max<std::size_t>(work_vectors * n, 1) * W),
          su(arg_room(model) * W),
          out((std::max(out_len, n) + 1) * W),
          row(arg_room(model)),
          checkpoint(options.cancel) {
        for (LaneEnd& e : ends) e = LaneEnd::Left;
    }

    // Lane l takes the feed's next run; false when there is none, and the
    // lane stays empty.
    bool take(int l) {
        LaneRun& r = runs[l];
        if (!feed.next(r)) return false;
        for (std::size_t k = 0; k < n; ++k) x[k * W + l] = r.x0[k];
        for (std::size_t k = 0; k < n_params; ++k) p[k * W + l] = r.params[k];
        ends[l] = LaneEnd::Done;
        // As simulate fails at once on a non-finite initial state.
        if (!finite(l)) leave(l);
        return true;
    }

    // A run for every lane; false when the feed has fewer left. Those then
    // run alone (not counted as lanes).
    bool fill() {
        for (int l = 0; l < W; ++l) {
            if (take(l)) continue;
            for (int j = 0; j < l; ++j)
                if (!feed.ended(runs[j].id, LaneEnd::Left)) break;
            return false;
        }
        return true;
    }

    // Hands lane l's run back to the feed, as it ended; false when the
    // batch stops. The lane is empty after it.
    bool report(int l) {
        const LaneEnd end = ends[l];
        count_lockstep(1, end == LaneEnd::Left ? 1 : 0);
        ends[l] = LaneEnd::Left;
        return feed.ended(runs[l].id, end);
    }
    bool report_all() {
        for (int l = 0; l < W; ++l)
            if (!report(l)) return false;
        return true;
    }

    // The longest argument vector of any group a run evaluates: the states,
    // the parameters, or the whole step's inputs (two rows and its scalars,
    // for the midpoint iterations the step size and the block).
    static std::size_t arg_room(const Model& model) {
        const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
        const std::size_t n = static_cast<std::size_t>(model.n_states());
        const std::size_t block = n <= kMaxMidpointPieceStates ? 1 + midpoint_block_len(n) : 0;
        return std::max({n, static_cast<std::size_t>(model.n_params()),
                         2 * n_inputs + std::max(Rk45Method::kStepScalars, block), std::size_t{1}});
    }

    bool left(int l) const { return ends[l] == LaneEnd::Left; }
    void leave(int l) { ends[l] = LaneEnd::Left; }
    bool any_in() const {
        for (int l = 0; l < W; ++l)
            if (!left(l)) return true;
        return false;
    }

    bool finite(int l) const {
        for (std::size_t k = 0; k < n; ++k)
            if (!std::isfinite(x[k * W + l])) return false;
        return true;
    }

    // The same len values in every lane.
    static void broadcast(const double* v, std::size_t len, double* to) {
        for (std::size_t k = 0; k < len; ++k) S(v[k]).store(to + k * W);
    }
    void set_time(double v) {
        for (int l = 0; l < W; ++l) tl[l] = v;
    }

    // Grid point i of every lane still in lockstep, as simulate_into records it.
    void record(std::size_t i) {
        record_energy(i);
        record_states(i);
    }
    // The energy of the lanes' states in x at grid point i, if recorded.
    void record_energy(std::size_t i) {
        if (!energies()) return;
        for (int l = 0; l < W; ++l)
            if (!left(l)) runs[l].out.energy[i] = energy[static_cast<std::size_t>(l)];
    }
    // Every lane's energy at its states in x, into `energy`, when the runs
    // record it; false when they do not.
    bool energies() {
        if (!feed.records_energy) return false;
        eval.run(model.code().energy, x.data(), zeros.data(), p.data(), time_zero.data(), energy.data());
        return true;
    }
    void record_states(std::size_t i) {
        // Fewer states than lanes: no block to transpose, and the lanes'
        // row pointers are not worth gathering first.
        std::size_t written = 0;
        if (n >= W) {
            double* rows[W];
            for (int l = 0; l < W; ++l) rows[l] = left(l) ? nullptr : row_of(l, i);
            written = write_row_blocks(rows);
        }
        for (int l = 0; l < W; ++l)
            if (!left(l)) write_rest(l, row_of(l, i), written);
    }

    // After interval k: a lane whose state is no longer finite fails there.
    // x - x is +0 (no bit set) exactly where x is finite and NaN otherwise:
    // one vector pass over the slots, OR-ing the bits, instead of a strided
    // one per lane. Takes the states from `from` on the way (null: x holds
    // them already).
    void check_states(const double* from = nullptr) {
        typename S::Mask::Bits bad{};
        for (std::size_t k = 0; k < n; ++k) {
            const S v = S::load((from != nullptr ? from : x.data()) + k * W);
            if (from != nullptr) v.store(x.data() + k * W);
            bad |= (v - v).bits();
        }
        for (int l = 0; l < W; ++l)
            if (bad[l] != 0) leave(l);
    }

    // Where lane l's states go: row i of its run.
    double* row_of(int l, std::size_t i) const {
        return runs[l].out.x.data() + i * n;
    }

    // Each lane's states into rows[l] (null: not written), W slots at a time
    // turned into W runs of each lane's; returns the slots written, the
    // rest being each lane's to copy (write_rest).
    std::size_t write_row_blocks(double* const* rows) {
        std::size_t k = 0;
        for (; k + W <= n; k += W) {
            S s[W];
            for (int j = 0; j < W; ++j) s[j] = S::load(x.data() + (k + j) * W);
            S::transpose(s);
            for (int l = 0; l < W; ++l)
                if (rows[l] != nullptr) s[l].store(rows[l] + k);
        }
        return k;
    }
    void write_rest(int l, double* row, std::size_t from) const {
        for (std::size_t k = from; k < n; ++k) row[k] = x[k * W + l];
    }

    // The derivative as the generic steps call it, each lane with its inputs.
    template <class Theta>
    struct Rhs {
        Group& g;
        Theta theta;
        // Each lane's interval where lanes stand on different ones (rk45);
        // null: the interval of g.inputs.
        const std::size_t* intervals = nullptr;
        void inputs(int i) const {
            const S th = theta(i);
            for (int l = 0; l < W; ++l) {
                if (intervals != nullptr) {
                    g.inputs.at(intervals[l], th.v[l], g.row.data());
                } else {
                    g.inputs(th.v[l], std::span<double>(g.row.data(), g.row.size()));
                }
                for (std::size_t k = 0; k < g.n_inputs; ++k) g.u[k * W + l] = g.row[k];
            }
        }
        void operator()(const S* y, S tau, S* out) const {
            g.eval.run(g.model.code().rhs, reinterpret_cast<const double*>(y), g.u.data(),
                       g.p.data(), reinterpret_cast<const double*>(&tau),
                       reinterpret_cast<double*>(out));
        }
    };
    template <class Theta>
    Rhs<Theta> rhs(Theta theta) {
        return Rhs<Theta>{*this, theta};
    }

    S* lanes(const LaneBuffer& b, std::size_t at = 0) {
        return reinterpret_cast<S*>(b.data() + at * W);
    }

    // The whole step's inputs (step_code.hpp): the rows of interval k, then
    // `scalars` values for every lane; returns where the scalars start.
    // Read from the caller's rows themselves: a copy just written value by
    // value would hold up the wider loads of the broadcast.
    std::size_t step_inputs(std::size_t k) {
        const double* from[2];
        const std::size_t n_rows = inputs.interval_rows(k, from);
        for (std::size_t r = 0; r < n_rows; ++r)
            broadcast(from[r], n_inputs, su.data() + r * n_inputs * W);
        return n_rows * n_inputs;
    }

    // Step code is made on first use, after the lanes' scratch was sized.
    const CompiledGroup* fitted(const CompiledGroup* code) {
        if (code != nullptr) eval.fit(*code);
        return code;
    }

    // The energy of grid point k is evaluated after the step from k has
    // started, on the states it leaves in x: the step's chain of dependent
    // operations then runs beside the energy's C library calls (the Duffing
    // model's pow, four per point) instead of after them.
    template <ExplicitMethod M>
    Result<void, SimError> run_explicit() {
        const CompiledGroup* code = fitted(lane_step_code<M>(model, inputs.source()));
        record_states(0);
        for (std::size_t k = 0; k + 1 < t.size(); ++k) {
            if (checkpoint.stop_before_interval(k)) return fail(SimError::cancelled());
            inputs.set_interval(k);
            const double t0 = t[k];
            const double t1 = t[k + 1];
            const double dt = t1 - t0;
            if (code != nullptr) {
                const std::size_t m = step_inputs(k);
                for (int l = 0; l < W; ++l) su[m * W + l] = dt;
                set_time(t0);
                eval.run(*code, x.data(), su.data(), p.data(), tl.data(), out.data());
                record_energy(k);
                check_states(out.data());
            } else {
                record_energy(k);
                auto f = rhs([](int i) { return S(M::kInputAt[i]); });
                M::step(f, n, lanes(x), S(t0), S(dt), lanes(work));
                check_states();
            }
            if (!any_in()) return {};
            record_states(k + 1);
        }
        record_energy(t.size() - 1);
        return {};
    }

    // rk45 with every lane on an interval of its own: a lane that ends its
    // interval records its point and starts the next one at once, instead of
    // waiting for lanes that need more attempts there (on the 40-state chain
    // a tenth of the lanes' attempts were such waits). Likewise a lane whose
    // run ends takes the feed's next run at once: in a sweep of the Van der
    // Pol oscillator over mu from 1 to 1000, runs of one group differ in
    // their attempts by up to a hundred times.
    struct Rk45Lane {
        std::size_t k = 0;  // the interval
        double t0 = 0.0, t1 = 0.0, span = 0.0, margin = 0.0;
        double tt = 0.0, h = 0.0, carried = 0.0;
        std::uint64_t attempts = 0;
        bool running = false;
    };

    Result<void, SimError> run_rk45() {
        using M = Rk45Method;
        const CompiledGroup* code = fitted(lane_step_code<M>(model, inputs.source()));
        Rk45Lane lane[W];
        // Every lane's inputs are computed in the stage-by-stage attempts,
        // those of lanes that have left too: their interval stays a valid one.
        std::size_t interval[W] = {};
        LaneBuffer err(W);
        LaneBuffer err_num(n * W);
        // Where the attempt code's scalars start in su (step_code.hpp).
        const std::size_t scalars = step_scalars_at(inputs.source(), n_inputs);
        // The interval whose rows `from` points at: lanes mostly start the
        // same interval together, and look its rows up once.
        std::size_t rows_of = t.size();
        const double* from[2] = {};
        std::size_t n_rows = 0;
        // As rk45.cpp starts an interval.
        auto begin = [&](int l, std::size_t k) {
            Rk45Lane& a = lane[l];
            a.k = k;
            interval[l] = k;
            a.t0 = t[k];
            a.t1 = t[k + 1];
            a.span = a.t1 - a.t0;
            a.margin = std::max(std::abs(a.span), 1.0) * 1e-14;
            a.h = a.carried > 0.0 ? (a.span < a.carried ? a.span : a.carried) : a.span;
            a.tt = a.t0;
            a.attempts = 0;
            if (code != nullptr) {
                if (rows_of != k) {
                    n_rows = inputs.interval_rows(k, from);
                    rows_of = k;
                }
                for (std::size_t r = 0; r < n_rows; ++r)
                    for (std::size_t j = 0; j < n_inputs; ++j) su[(r * n_inputs + j) * W + l] = from[r][j];
                su[(scalars + 1) * W + l] = options.rtol;
                su[(scalars + 2) * W + l] = options.atol;
                su[(scalars + 3) * W + l] = a.t0;
                su[(scalars + 4) * W + l] = a.span;
            }
        };
        const std::size_t intervals = t.size() - 1;
        // Lane l starts its run, or when that has left at once (a
        // non-finite initial state), the feed's next ones until one runs or
        // none is left; false when the batch stops. started[l]: grid point 0
        // is to be recorded. (The grid has two points at least.)
        bool started[W] = {};
        auto start = [&](int l) {
            for (;;) {
                lane[l] = Rk45Lane{};
                if (!left(l)) {
                    lane[l].running = true;
                    started[l] = true;
                    begin(l, 0);
                    return true;
                }
                if (!report(l)) return false;
                if (!take(l)) return true;
            }
        };
        // Lane l's run has ended (ends[l] says how): it is reported, and the
        // lane goes on with the feed's next run; false when the batch stops.
        auto go_on = [&](int l) {
            lane[l].running = false;
            return report(l) && (!take(l) || start(l));
        };
        for (int l = 0; l < W; ++l)
            if (!start(l)) return {};
        for (;;) {
            record_started(started);
            // Lanes at the end of their interval: written as a negated "<"
            // so that a NaN ends it, as in rk45.cpp.
            bool ended[W];
            bool any_ended = false;
            for (int l = 0; l < W; ++l) {
                Rk45Lane& a = lane[l];
                ended[l] = a.running && !(a.tt < a.t1 - a.margin);
                if (!ended[l]) continue;
                a.carried = a.h;
                any_ended = true;
                // As simulate does after an interval: a state no longer
                // finite fails there.
                if (!finite(l)) {
                    leave(l);
                    ended[l] = false;
                    if (!go_on(l)) return {};
                }
            }
            if (any_ended) {
                record_ended(ended, lane);
                for (int l = 0; l < W; ++l) {
                    if (!ended[l]) continue;
                    if (lane[l].k + 1 < intervals) {
                        begin(l, lane[l].k + 1);
                    } else if (!go_on(l)) {
                        return {};
                    }
                }
                continue;
            }
            std::size_t slowest = intervals;
            for (int l = 0; l < W; ++l)
                if (lane[l].running) slowest = std::min(slowest, lane[l].k);
            if (slowest == intervals) return {};
            if (checkpoint.stop_before_interval(slowest)) return fail(SimError::cancelled());
            for (int l = 0; l < W; ++l) {
                Rk45Lane& a = lane[l];
                if (a.running && a.tt + a.h > a.t1) a.h = a.t1 - a.tt;
            }

            if (code != nullptr) {
                for (int l = 0; l < W; ++l) {
                    su[scalars * W + l] = lane[l].h;
                    tl[l] = lane[l].tt;
                }
                eval.run(*code, x.data(), su.data(), p.data(), tl.data(), out.data());
                for (int l = 0; l < W; ++l) err[l] = out[n * W + l];
            } else {
                S ts, hs, t0s, spans;
                for (int l = 0; l < W; ++l) {
                    ts.v[l] = lane[l].tt;
                    hs.v[l] = lane[l].h;
                    t0s.v[l] = lane[l].t0;
                    spans.v[l] = lane[l].span;
                }
                auto f = rhs([&](int i) { return M::stage_theta(ts, hs, i, t0s, spans); });
                f.intervals = interval;
                M::attempt(f, n, lanes(x), ts, hs, lanes(work), lanes(out), lanes(err_num));
                *lanes(err) = M::error_norm(n, lanes(x), lanes(out), lanes(err_num),
                                            S(options.rtol), S(options.atol));
            }

            for (int l = 0; l < W; ++l) {
                Rk45Lane& a = lane[l];
                if (!a.running) continue;
                if (!control(l, err[l], a.t1, a.margin, a.tt, a.h, a.attempts)) {
                    leave(l);
                    if (!go_on(l)) return {};
                }
            }
        }
    }

    // The points that the lanes in `ended` have reached (the end of their
    // interval), as simulate_into records them.
    void record_ended(const bool* ended, const Rk45Lane* lane) {
        std::size_t points[W] = {};
        for (int l = 0; l < W; ++l) points[l] = lane[l].k + 1;
        record_points(ended, points);
    }
    // Grid point 0 of the lanes whose runs have just started.
    void record_started(bool* started) {
        bool any = false;
        for (int l = 0; l < W; ++l) any = any || started[l];
        if (!any) return;
        const std::size_t points[W] = {};
        record_points(started, points);
        for (int l = 0; l < W; ++l) started[l] = false;
    }
    // Grid point points[l] of every lane l in `which`, as simulate_into
    // records it: one evaluation of the energy for all of them.
    void record_points(const bool* which, const std::size_t* points) {
        const bool with_energy = energies();
        for (int l = 0; l < W; ++l) {
            if (!which[l]) continue;
            const std::size_t i = points[l];
            write_rest(l, row_of(l, i), 0);
            if (with_energy) runs[l].out.energy[i] = energy[static_cast<std::size_t>(l)];
        }
    }

    // The implicit midpoint rule: an attempt per interval for every lane,
    // each lane's Newton iteration its own. A lane that converged waits for
    // the others (the last lane iterating on doubles instead took as long as
    // the four lanes' machine code). A lane whose attempt fails takes the
    // whole step of that interval alone, with the scalar stepper (the attempt again, then its
    // half steps), and rejoins at the next interval, or leaves when the
    // step fails.
    bool retry[W];
    // Whether u holds the inputs of the current interval's midpoint: the
    // machine code computes its own, so only the iterations in C++ and the
    // Jacobians evaluated here read them.
    bool inputs_ready = false;
    void midpoint_inputs() {
        if (inputs_ready) return;
        rhs([](int i) { return S(MidpointMethod::kInputAt[i]); }).inputs(0);
        inputs_ready = true;
    }

    // Every lane's block (step_code.hpp) at `at`: the iterate, the midpoint,
    // the derivative there, the residual, the Jacobian and then its factors,
    // the convergence quantities, and the pivots.
    struct MidpointBlock {
        S* xn;
        S* xm;
        S* fm;
        S* r;
        S* matrix;
        S* res;
        S* scale;
        S* regular;
        S* pivots;
        MidpointBlock(S* at, std::size_t n)
            : xn(at), xm(at + n), fm(at + 2 * n), r(at + 3 * n), matrix(at + 4 * n),
              res(at + midpoint_block_res(n)), scale(res + 1), regular(res + 2),
              pivots(at + midpoint_block_pivots(n)) {}
    };

    Result<void, SimError> run_midpoint(LaneStepsAlone& alone) {
        using M = MidpointMethod;
        const InputSource source = inputs.source();
        const CompiledGroup* opening = fitted(lane_step_code<M>(model, source));
        const CompiledGroup* fresh =
            opening != nullptr ? fitted(lane_step_code<M>(model, source, M::kFreshIteration)) : nullptr;
        const CompiledGroup* kept =
            fresh != nullptr ? fitted(lane_step_code<M>(model, source, M::kKeptIteration)) : nullptr;
        if (kept == nullptr) fresh = nullptr;
        // The pieces read the block after the rows and the step size, and
        // write it anew: two such argument vectors, each piece reading one and
        // writing the block of the other, pass it on without a copy. The
        // iterations in C++ work on one block in out.
        const std::size_t at_dt = step_scalars_at(source, n_inputs);
        LaneBuffer su2(fresh != nullptr ? su.size() : 0);
        double* const sides[2] = {su.data(), su2.data()};
        auto block_of = [&](int side) {
            return MidpointBlock(
                fresh != nullptr ? reinterpret_cast<S*>(sides[side]) + at_dt + 1 : lanes(out), n);
        };
        LaneBuffer f0(n * W), diff(n * n * W), xp(n * W), f1(n * W);
        bool active[W];
        record(0);
        for (std::size_t k = 0; k + 1 < t.size(); ++k) {
            if (checkpoint.stop_before_interval(k)) return fail(SimError::cancelled());
            inputs.set_interval(k);
            inputs_ready = false;
            if (fresh == nullptr) midpoint_inputs();
            const double t0 = t[k];
            const double dt = t[k + 1] - t0;
            auto f = rhs([](int i) { return S(M::kInputAt[i]); });
            const double half = 0.5 * dt;
            const double tm = t0 + half;
            for (int l = 0; l < W; ++l) {
                active[l] = !left(l);
                retry[l] = false;
            }
            int side = 0;
            MidpointBlock b = block_of(side);
            if (opening != nullptr) {
                step_inputs(k);
                for (int l = 0; l < W; ++l) su[at_dt * W + l] = dt;
                if (fresh != nullptr) std::memcpy(su2.data(), su.data(), (at_dt + 1) * W * sizeof(double));
                set_time(t0);
                eval.run(*opening, x.data(), su.data(), p.data(), tl.data(),
                         reinterpret_cast<double*>(b.xn));
            } else {
                M::predict(f, n, lanes(x), S(tm), S(dt), lanes(f0), b.xn);
                M::residual(f, n, lanes(x), b.xn, S(tm), S(dt), b.xm, b.fm, b.r);
            }
            M::convergence(n, b.r, b.xn, *b.res, *b.scale);
            for (std::uint64_t iterations = 0;; ++iterations) {
                if (checkpoint.stop()) return fail(SimError::cancelled());
                if (!newton_test(active, *b.res, *b.scale, b.xn, iterations)) break;
                const bool from_opening = iterations == 0 && opening != nullptr;
                const bool fresh_factors = M::fresh_factors(iterations);
                if (fresh_factors) jacobian(active, tm, from_opening, b.xm, b.fm, b.matrix, xp, f1, diff);
                if (fresh != nullptr) {
                    side = 1 - side;
                    const MidpointBlock next = block_of(side);
                    eval.run(fresh_factors ? *fresh : *kept, x.data(), sides[1 - side], p.data(),
                             tl.data(), reinterpret_cast<double*>(next.xn));
                    b = next;
                    if (fresh_factors) leave_singular(active, *b.regular != S(0.0));
                } else {
                    if (fresh_factors) {
                        leave_singular(active, M::factor(n, b.matrix, S(half), b.matrix, b.pivots));
                    }
                    M::iterate(f, n, lanes(x), S(tm), S(dt), b.matrix, b.pivots, b.xn, b.xm, b.fm, b.r,
                               *b.res, *b.scale);
                }
            }
            for (int l = 0; l < W; ++l) {
                if (retry[l] && !step_alone(alone, l, t0, dt)) return fail(SimError::cancelled());
            }
            check_states();
            if (!any_in()) return {};
            record(k + 1);
        }
        return {};
    }

    // Lanes that took a step alone have left lockstep for it: the share of
    // lanes that left counts them, once each (lanes that left for good are
    // counted by simulate_lanes).
    void count_stepped_alone(const LaneStepsAlone& alone) const {
        std::uint64_t apart = 0;
        for (int l = 0; l < W; ++l) apart += alone.took_one(l) && !left(l) ? 1 : 0;
        if (apart > 0) count_lockstep(0, apart);
    }

    // A singular iteration matrix fails the lane's attempt.
    void leave_singular(bool* active, typename S::Mask regular) {
        for (int l = 0; l < W; ++l) {
            if (active[l] && !regular[l]) {
                active[l] = false;
                retry[l] = true;
            }
        }
    }

    // Lane l's midpoint step across the current interval as the run alone
    // takes it; false when the run was cancelled meanwhile. A failed step
    // makes the lane leave.
    bool step_alone(LaneStepsAlone& alone, int l, double t0, double dt) {
        switch (alone.midpoint(l, model, runs[static_cast<std::size_t>(l)].params, x.data() + l, W,
                               t0, dt, inputs, options)) {
            case LaneStepsAlone::Outcome::Stepped:
                return true;
            case LaneStepsAlone::Outcome::Failed:
                leave(l);
                return true;
            case LaneStepsAlone::Outcome::Cancelled:
                break;
        }
        return false;
    }

    // The convergence test of every lane still iterating, the run's own
    // (MidpointMethod::verdict): a converged lane takes its iterate xn; one
    // whose residual is infinite or that has used its iterations fails its
    // attempt. False when no lane iterates any more.
    bool newton_test(bool* active, S res, S scale, const S* xn, std::uint64_t iterations) {
        using M = MidpointMethod;
        bool any = false;
        for (int l = 0; l < W; ++l) {
            if (!active[l]) continue;
            active[l] = false;
            switch (M::verdict(res[l], scale[l], options.newton_tol, iterations, options.max_newton)) {
                case M::Verdict::Converged:
                    for (std::size_t i = 0; i < n; ++i) x[i * W + l] = xn[i].v[l];
                    break;
                case M::Verdict::InfiniteResidual:
                case M::Verdict::Exhausted:
                    retry[l] = true;
                    break;
                case M::Verdict::Iterate:
                    active[l] = true;
                    any = true;
                    break;
            }
        }
        return any;
    }

    // The Jacobian at the midpoint for every lane: the analytic one where
    // the document has one and it is finite, forward differences from fm
    // otherwise (from_opening: the opening has computed it already).
    void jacobian(const bool* active, double tm, bool from_opening, const S* xm, const S* fm,
                  S* jac, LaneBuffer& xp, LaneBuffer& f1, LaneBuffer& diff) {
        const std::size_t nn = n * n;
        const bool analytic = model.has_jacobian();
        if (from_opening && !analytic) return;
        const S tms(tm);
        if (analytic && !from_opening) {
            midpoint_inputs();
            eval.run(model.code().jacobian, reinterpret_cast<const double*>(xm), u.data(), p.data(),
                     reinterpret_cast<const double*>(&tms), reinterpret_cast<double*>(jac));
        }
        // x - x is zero exactly where x is finite, and NaN otherwise, which
        // a sum keeps: one comparison per lane for the whole matrix.
        typename S::Mask bad{};
        if (analytic) {
            S sum(0.0);
            for (std::size_t k = 0; k < nn; ++k) sum = sum + (jac[k] - jac[k]);
            bad = sum != S(0.0);
        }
        bool differences[W];
        bool any = false;
        for (int l = 0; l < W; ++l) {
            differences[l] = active[l] && (!analytic || bad[l]);
            any = any || differences[l];
        }
        if (!any) return;
        midpoint_inputs();
        auto f = [&](const S* y, S* out_f) {
            eval.run(model.code().rhs, reinterpret_cast<const double*>(y), u.data(), p.data(),
                     reinterpret_cast<const double*>(&tms), reinterpret_cast<double*>(out_f));
        };
        difference_jacobian(f, n, xm, fm, lanes(xp), lanes(f1), lanes(diff));
        for (int l = 0; l < W; ++l) {
            if (!differences[l]) continue;
            for (std::size_t k = 0; k < nn; ++k) jac[k].v[l] = diff[k * W + l];
        }
    }

    // What rk45.cpp does with one attempt of one run: acceptance and the
    // step-size control. False where the run alone fails.
    bool control(int l, double e, double t1, double margin, double& tt, double& h,
                 std::uint64_t& attempts) {
        using M = Rk45Method;
        if (std::isinf(e)) return false;
        if (e <= 1.0) {
            for (std::size_t k = 0; k < n; ++k) x[k * W + l] = out[k * W + l];
            tt = tt + h;
        }
        return M::next_step(e, tt, t1, margin, h, attempts, options.max_substeps) == M::Next::Go;
    }
};

template <int W>
Result<void, SimError> run_group(const Model& model, LaneFeed& feed, std::span<const double> t,
                                 const InputSeries& inputs, SolverMethod method,
                                 const SolverOptions& options) {
    const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
    const double* rows = inputs.rows && n_inputs > 0 ? inputs.rows->data() : nullptr;
    const IntervalInputs interp(rows, n_inputs, t.size(), inputs.interp);
    const std::size_t n = static_cast<std::size_t>(model.n_states());
    return with_method(method, [&](auto m) -> Result<void, SimError> {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, Rk45Method>) {
            // One group for the whole feed, refilled lane by lane.
            Group<W> g(model, feed, t, interp, options, M::kWorkVectors, n + 1);
            if (!g.fill()) return {};
            return g.run_rk45();
        } else {
            constexpr bool kExplicit = ExplicitMethod<M>;
            const std::size_t work_vectors = [] {
                if constexpr (kExplicit) return static_cast<std::size_t>(M::kWorkVectors);
                return std::size_t{0};
            }();
            const std::size_t out_len = kExplicit ? n : midpoint_block_len(n);
            for (;;) {
                Group<W> g(model, feed, t, interp, options, work_vectors, out_len);
                if (!g.fill()) return {};
                Result<void, SimError> r;
                if constexpr (kExplicit) {
                    r = g.template run_explicit<M>();
                } else {
                    LaneStepsAlone alone;
                    r = g.run_midpoint(alone);
                    g.count_stepped_alone(alone);
                }
                if (!r.ok()) return r;
                if (!g.report_all()) return {};
            }
        }
    });
}

#ifndef VELMO_LOCKSTEP_DRIVERS_ONLY
// Whether the processor runs the drivers' AVX2 build (asked once).
#ifdef VELMO_AVX2_LANES
bool drivers_in_avx2() {
    static const bool avx2 = NativeCode::has_avx2();
    return avx2;
}
#else
constexpr bool drivers_in_avx2() { return false; }
constexpr auto run_group_avx2 = run_group<4>;
#endif

// The rule: lockstep wherever there is a driver for it, at the width the
// processor's vector registers hold, except the midpoint rule on models
// without its Newton iterations in machine code (more than a few states)
// where the drivers run in the baseline build. There the lanes' LU runs in
// C++ vectors of two lanes, whose comparisons and selects cost more than one
// run's branches: in 256-run batches lockstep took 1.47x the time of one run
// at a time on the 40-state chain. In the AVX2 build, with four-lane
// comparisons in one instruction, it took 0.4x there.
bool lockstep_pays(const Model& model, SolverMethod method) {
    if (method != SolverMethod::Midpoint || drivers_in_avx2()) return true;
    // Whether the pieces exist depends on the model's size, not on the
    // source of its inputs: asking for one source makes one piece only.
    return lane_step_code<MidpointMethod>(model, InputSource::Absent,
                                          MidpointMethod::kKeptIteration) != nullptr;
}
#endif

}  // namespace

#ifdef VELMO_LOCKSTEP_DRIVERS_ONLY
Result<void, SimError> run_group_avx2(const Model& model, LaneFeed& feed,
                                      std::span<const double> t, const InputSeries& inputs,
                                      SolverMethod method, const SolverOptions& options) {
    return run_group<4>(model, feed, t, inputs, method, options);
}
#else

int lockstep_width(const Model& model, SolverMethod method) {
    const int w = chosen_width();
    if (w >= 0) return w;
    return lockstep_pays(model, method) ? CompiledGroup::lane_width() : 0;
}

void set_lockstep_width(int width) { g_width.store(width, std::memory_order_relaxed); }

Result<void, SimError> simulate_lanes(const Model& model, LaneFeed& feed, int width,
                                      std::span<const double> t, const InputSeries& inputs,
                                      SolverMethod method, const SolverOptions& options) {
    const std::size_t n_inputs = static_cast<std::size_t>(model.n_inputs());
    const InputSource source =
        IntervalInputs(inputs.rows && n_inputs > 0 ? inputs.rows->data() : nullptr, n_inputs,
                       t.size(), inputs.interp)
            .source();
    compile_lanes(model, method, source, width);
    auto group = run_group<2>;
    if (width == 4) group = drivers_in_avx2() ? run_group_avx2 : run_group<4>;
    return group(model, feed, t, inputs, method, options);
}

void count_lockstep(std::uint64_t lanes, std::uint64_t left) {
    g_lanes.fetch_add(lanes, std::memory_order_relaxed);
    g_left.fetch_add(left, std::memory_order_relaxed);
}

LockstepCounts lockstep_counts() {
    return {g_lanes.load(std::memory_order_relaxed), g_left.load(std::memory_order_relaxed)};
}
#endif

}  // namespace velmo

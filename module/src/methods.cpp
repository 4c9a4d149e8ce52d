// The methods of Model: pointwise evaluation, step, simulate, simulate_batch.
//
// Every method goes through method_entry, which binds the arguments by the
// method's CallSpec, takes shared access and converts; the bodies below only
// do what is particular to each method, in its documented order of checks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "errors.hpp"
#include "model_object.hpp"
#include "numpy_api.hpp"
#include "progress.hpp"
#include "pyref.hpp"
#include "signal_watch.hpp"
#include "solver/sensitivities.hpp"
#include "solver/simulate.hpp"
#include "solver/solver_types.hpp"
#include "solver/steps.hpp"

namespace velmo::py {
namespace {

using Body = PyObject* (*)(const Model&, const Arguments&);

// Spec and body are template arguments, so each method gets a plain function of its own and the
// table needs no lookup at call time. Spec is bound by reference, which requires an object with
// static storage, such as the namespace-scope constants below. A failing stage returns nullptr at
// once and the later ones do not run: a call with a wrong argument count, for example, is turned
// down before shared access is asked for.
template <const CallSpec& Spec, Body body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return guarded(
        [&]() -> PyObject* {
            // Declared outside the try block so that the handler below can still reach it; inside,
            // it would be destroyed during unwinding, before abandon() could run.
            Arguments a;
            try {
                if (!bind_vectorcall(Spec, args, nargs, kwnames, a)) return nullptr;
                ModelObject* obj = as_model(self);
                // Held until the body has returned, so the access covers conversion, the read of
                // obj->model and any stretch the body runs without the GIL.
                SharedAccess access(*obj);
                if (!access) return nullptr;
                if (!convert(Spec, a)) return nullptr;
                return body(*obj->model, a);
            } catch (const ThreadExit&) {
                // The thread ends without the GIL: its references stay where
                // they are rather than be dropped with no lock held.
                a.abandon();
                // The handler only adds the cleanup; the exception has to travel on, since the
                // thread is ending and there is no result to return.
                throw;
            }
        },
        nullptr);
}

// ---- call signatures ---------------------------------------------------------

constexpr ParamSpec kPointParams[] = {
    {"x", Kind::Vector, false},
    {"u", Kind::Vector, true},
    {"t", Kind::Float, false},
};
constexpr ParamSpec kStateParams[] = {
    {"x", Kind::Vector, false},
};
// The bodies read arguments by position, so the order of a table is part of its contract:
// step_body takes the method from a[4] and the solver options from a[5] to a[8]. The last field is
// true for the parameters whose signature shows None as default, and for the required u of step.
constexpr ParamSpec kStepParams[] = {
    {"x", Kind::Vector, false},      {"u", Kind::Vector, true},
    {"t", Kind::Float, false},       {"dt", Kind::Float, false},
    {"method", Kind::Text, false},   {"rtol", Kind::Float, false},
    {"atol", Kind::Float, false},    {"newton_tol", Kind::Float, false},
    {"max_newton", Kind::Count, false},
};
// Indexes used by simulate_body: method 3, interp 4, solver options 5 to 8, record_outputs 9,
// record_energy 10, progress 11. Inserting a parameter shifts all that follow it.
constexpr ParamSpec kSimulateParams[] = {
    {"x0", Kind::Vector, false},         {"t", Kind::Vector, false},
    {"u", Kind::Matrix, true},           {"method", Kind::Text, false},
    {"interp", Kind::Text, false},       {"rtol", Kind::Float, false},
    {"atol", Kind::Float, false},        {"newton_tol", Kind::Float, false},
    {"max_newton", Kind::Count, false},  {"record_outputs", Kind::Flag, false},
    {"record_energy", Kind::Flag, false},
    // keyword-only
    {"progress", Kind::Object, true},
};
// The first nine entries must match those of kSimulateParams, because TrajectoryCall::take reads
// both tables with the same indexes. Index 9 differs: it is wrt here and record_outputs there.
constexpr ParamSpec kSensitivityParams[] = {
    {"x0", Kind::Vector, false},         {"t", Kind::Vector, false},
    {"u", Kind::Matrix, true},           {"method", Kind::Text, false},
    {"interp", Kind::Text, false},       {"rtol", Kind::Float, false},
    {"atol", Kind::Float, false},        {"newton_tol", Kind::Float, false},
    {"max_newton", Kind::Count, false},  {"wrt", Kind::Text, false},
};
// params at index 3 pushes everything after it up by one against simulate: method is 4, interp 5,
// the solver options 6 to 9. The keyword-only entries are on_error 10, progress 11 and max_threads
// 12.
constexpr ParamSpec kBatchParams[] = {
    {"x0s", Kind::Matrix, false},     {"t", Kind::Vector, false},
    {"u", Kind::Matrix, true},        {"params", Kind::Matrix, true},
    {"method", Kind::Text, false},    {"interp", Kind::Text, false},
    {"rtol", Kind::Float, false},     {"atol", Kind::Float, false},
    {"newton_tol", Kind::Float, false}, {"max_newton", Kind::Count, false},
    // keyword-only
    {"on_error", Kind::Text, false},  {"progress", Kind::Object, true},
    {"max_threads", Kind::Count, true},
};

// A table that outgrows kMaxParams stops the build here. The longest is kBatchParams with 13
// entries; the point and state tables, with three and one, are shorter than each table tested.
static_assert(std::size(kSimulateParams) <= kMaxParams && std::size(kBatchParams) <= kMaxParams &&
              std::size(kStepParams) <= kMaxParams && std::size(kSensitivityParams) <= kMaxParams);

// The number after the table is how many leading parameters are required: x alone here, so u and t
// may be left out.
constexpr CallSpec kRhs{"Model.rhs()", kPointParams, 1};
constexpr CallSpec kJacobian{"Model.jacobian()", kPointParams, 1};
constexpr CallSpec kEnergy{"Model.energy()", kStateParams, 1};
constexpr CallSpec kGradH{"Model.grad_h()", kStateParams, 1};
constexpr CallSpec kOutputs{"Model.outputs()", kPointParams, 1};
constexpr CallSpec kPortOutputs{"Model.port_outputs()", kPointParams, 1};
constexpr CallSpec kSuppliedPower{"Model.supplied_power()", kPointParams, 1};
// x, u, t and dt are required, which is why step_body reads t and dt without testing whether they
// were given.
constexpr CallSpec kStep{"Model.step()", kStepParams, 4};
// The second number is how many parameters may be passed by position. With 11 of the 12 entries
// positional, progress can only be given by keyword.
constexpr CallSpec kSimulate{"Model.simulate()", kSimulateParams, 2, 11};
constexpr CallSpec kSimulateBatch{"Model.simulate_batch()", kBatchParams, 2, 10};
// All ten parameters may be positional, so this table has no keyword-only part.
constexpr CallSpec kSimulateSensitivities{"Model.simulate_sensitivities()", kSensitivityParams, 2,
                                           10};

// ---- shared checks -------------------------------------------------------------

bool require_contiguous(const VectorArg& v) {
    // A strided vector is refused rather than copied, since the bodies read vectors through
    // span(), which needs adjacent elements. Matrices are not tested this way: they are read
    // through flatten() and row(). As with the other checks, false means that the Python exception
    // is already set.
    if (v.contiguous) return true;
    raise_not_contiguous();
    return false;
}

bool check_state_length(const Model& model, std::size_t len) {
    if (len == model.n_states()) return true;
    // The cast makes the argument match %llu whatever integer type n_states() returns; a mismatch
    // in a variadic call is undefined behaviour.
    PyErr_Format(PyExc_ValueError, "state has %zu entries, the model has %llu states", len,
                 static_cast<unsigned long long>(model.n_states()));
    return false;
}

bool check_input_length(const Model& model, std::size_t len) {
    if (len == model.n_inputs()) return true;
    PyErr_Format(PyExc_ValueError, "input has %zu entries, the model has %llu inputs", len,
                 static_cast<unsigned long long>(model.n_inputs()));
    return false;
}

// u when given, otherwise n_inputs zeros kept in `zeros`. Tests contiguity
// of a given u.
bool input_vector(const Model& model, const ArgValue& u, std::vector<double>& zeros,
                  std::span<const double>& out) {
    // The length of a given u is not tested here: callers do that later with check_input_length,
    // so that the state's length error comes first.
    if (u.given) {
        if (!require_contiguous(u.vector)) return false;
        out = u.vector.span();
    } else {
        // out then views the caller's vector, which must outlive out and must not be resized while
        // out is in use. These zeros have the right length by construction, so the later length
        // check passes.
        zeros.assign(model.n_inputs(), 0.0);
        out = zeros;
    }
    return true;
}

double real_or(const ArgValue& v, double fallback) { return v.given ? v.real : fallback; }
// The result is a view, so a fallback must outlive its use; the callers pass string literals,
// which do.
std::string_view text_or(const ArgValue& v, std::string_view fallback) {
    return v.given ? v.text : fallback;
}

// rtol, atol, newton_tol and max_newton sit in consecutive parameters.
SolverOptions options_from(const Arguments& a, std::size_t rtol_index) {
    SolverOptions o;  // the defaults of whatever is not given
    // With rtol_index 5, as for step and simulate, this reads a[5] to a[8]; with 6, as for
    // simulate_batch, a[6] to a[9]. The first three are read as reals, max_newton as a count.
    if (a[rtol_index].given) o.rtol = a[rtol_index].real;
    if (a[rtol_index + 1].given) o.atol = a[rtol_index + 1].real;
    if (a[rtol_index + 2].given) o.newton_tol = a[rtol_index + 2].real;
    if (a[rtol_index + 3].given) o.max_newton = a[rtol_index + 3].count;
    return o;
}

// Tolerances that make no sense are taken as they are (the comparisons that
// use them decide what happens), but rtol=-1 silently switches rk45's error
// control off: the caller hears of it. False when a warnings filter turned
// the warning into an exception.
bool warn_about_tolerances(const Arguments& a, std::size_t rtol_index) {
    struct Check {
        const char* name;
        bool zero_allowed;
    };
    // The order must be that of the parameters, because k indexes both this array and the
    // arguments from rtol_index on.
    constexpr Check checks[] = {{"rtol", false}, {"atol", true}, {"newton_tol", false}};
    for (std::size_t k = 0; k < std::size(checks); ++k) {
        const ArgValue& v = a[rtol_index + k];
        if (!v.given) continue;
        // NaN fails both comparisons and so is warned about too. A zero passes for atol but not
        // for rtol or newton_tol.
        const bool sensible = checks[k].zero_allowed ? v.real >= 0.0 : v.real > 0.0;
        if (sensible) continue;
        // Python's C-level format strings have no conversion for a double, so the value is wrapped
        // in a Python float and printed with %R, which gives the text Python users know, such as
        // -1.0.
        Ref value(PyFloat_FromDouble(v.real));
        if (!value) return false;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "%s=%R makes no sense: it should be %s; the call goes ahead with it",
                             checks[k].name, value.get(),
                             checks[k].zero_allowed ? "zero or greater" : "greater than zero") < 0) {
            return false;
        }
    }
    return true;
}

// method and interp of simulate and simulate_batch, in consecutive
// parameters: the method is parsed first, so its error wins.
struct Names {
    // The same defaults as the texts names_from falls back on, \"midpoint\" and \"hold\"; the two
    // places have to agree.
    SolverMethod method = SolverMethod::Midpoint;
    InputInterp interp = InputInterp::Hold;
};

// out is written only once both names have parsed, so a failure leaves it as it was. method_index
// is 3 for simulate and simulate_sensitivities and 4 for simulate_batch; step has no interp and
// parses its method itself.
bool names_from(const Arguments& a, std::size_t method_index, Names& out) {
    auto method = parse_solver_method(text_or(a[method_index], "midpoint"));
    if (!method.ok()) {
        raise_sim_error(method.error());
        return false;
    }
    auto interp = parse_input_interp(text_or(a[method_index + 1], "hold"));
    if (!interp.ok()) {
        raise_sim_error(interp.error());
        return false;
    }
    out.method = *method;
    out.interp = *interp;
    return true;
}

// Takes over the reference in value, even when the insertion fails, so a freshly built object can
// be passed straight in. The dict takes a reference of its own and Ref drops ours. A null value
// means that its builder failed with an exception set, and is simply reported as false.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref owned(value);
    if (!owned) return false;
    return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// ---- pointwise evaluation ----------------------------------------------------

// x, u, t of rhs, jacobian, outputs, port_outputs and supplied_power after
// the checks that follow conversion: contiguity of x, then of u, then the
// length of x, then of u.
struct Point {
    // u may view this object's own zeros, so a Point is filled in place through a reference. The u
    // of a copy would still look into the original's zeros.
    std::span<const double> x;
    std::span<const double> u;
    double t = 0.0;
    std::vector<double> zeros;
};

// On false the point may be half filled and must not be used. On success x has n_states entries
// and u n_inputs, the lengths the model's evaluations are called with; t falls back to 0.0.
bool point_from(const Model& model, const Arguments& a, Point& p) {
    if (!require_contiguous(a[0].vector)) return false;
    if (!input_vector(model, a[1], p.zeros, p.u)) return false;
    if (!check_state_length(model, a[0].vector.len)) return false;
    if (!check_input_length(model, p.u.size())) return false;
    p.x = a[0].vector.span();
    p.t = real_or(a[2], 0.0);
    return true;
}

PyObject* rhs_body(const Model& model, const Arguments& a) {
    Point p;
    if (!point_from(model, a, p)) return nullptr;
    return np::vector_from(model.rhs(p.x, p.u, p.t));
}

PyObject* jacobian_body(const Model& model, const Arguments& a) {
    Point p;
    if (!point_from(model, a, p)) return nullptr;
    const auto n = static_cast<np::npy_intp>(model.n_states());
    // The flat block of n * n doubles gets its two dimensions here: with two states, four doubles
    // become a (2, 2) array.
    return np::array_from(model.jacobian(p.x, p.u, p.t), {n, n});
}

PyObject* outputs_body(const Model& model, const Arguments& a) {
    Point p;
    if (!point_from(model, a, p)) return nullptr;
    return np::vector_from(model.outputs(p.x, p.u, p.t));
}

PyObject* port_outputs_body(const Model& model, const Arguments& a) {
    Point p;
    if (!point_from(model, a, p)) return nullptr;
    return np::vector_from(model.port_outputs(p.x, p.u, p.t));
}

PyObject* supplied_power_body(const Model& model, const Arguments& a) {
    Point p;
    if (!point_from(model, a, p)) return nullptr;
    // The workspace belongs to this call alone, so calls that share the const model do not share
    // scratch memory.
    EvalWorkspace ws = model.new_workspace();
    return PyFloat_FromDouble(model.supplied_power(p.x, p.u, p.t, ws));
}

// Takes only x, so it goes without a Point and makes the two checks itself, in the same order:
// contiguity, then length.
PyObject* energy_body(const Model& model, const Arguments& a) {
    const VectorArg& x = a[0].vector;
    if (!require_contiguous(x)) return nullptr;
    if (!check_state_length(model, x.len)) return nullptr;
    EvalWorkspace ws = model.new_workspace();
    return PyFloat_FromDouble(model.energy(x.span(), ws));
}

PyObject* grad_h_body(const Model& model, const Arguments& a) {
    const VectorArg& x = a[0].vector;
    if (!require_contiguous(x)) return nullptr;
    // The length test is written out because this method reports a fixed text of its own, where
    // check_state_length would name both sizes.
    if (x.len != model.n_states()) {
        PyErr_SetString(PyExc_ValueError, "state length mismatch");
        return nullptr;
    }
    EvalWorkspace ws = model.new_workspace();
    return np::vector_from(model.grad_h(x.span(), ws));
}

// ---- step ----------------------------------------------------------------------

PyObject* step_body(const Model& model, const Arguments& a) {
    const VectorArg& x = a[0].vector;
    if (!require_contiguous(x)) return nullptr;
    std::vector<double> zeros;
    std::span<const double> u;
    if (!input_vector(model, a[1], zeros, u)) return nullptr;
    // Parsed before the tolerances are warned about and before the lengths are checked, so of
    // several faults an unknown method name is the one reported.
    auto method = parse_solver_method(text_or(a[4], "midpoint"));
    if (!method.ok()) {
        raise_sim_error(method.error());
        return nullptr;
    }
    SolverOptions options = options_from(a, 5);
    // A single step returns nothing but the new state, so neither recording is wanted.
    options.record_outputs = false;
    options.record_energy = false;
    if (!warn_about_tolerances(a, 5)) return nullptr;
    if (!check_state_length(model, x.len)) return nullptr;
    if (!check_input_length(model, u.size())) return nullptr;

    const double t = a[2].real;
    const double dt = a[3].real;
    // method_step advances the state in place; working on a copy keeps the caller's array
    // unchanged, also when the step fails halfway.
    std::vector<double> state(x.span().begin(), x.span().end());
    SolverWorkspace ws(model, *method);
    // The input is held at u over the whole step, whatever fraction is asked for.
    auto constant = [u](double, std::span<double> out) {
        // Copies all of u; the length check above has made that exactly n_inputs values.
        std::copy(u.begin(), u.end(), out.begin());
    };
    // constant is a named local rather than a temporary, so the callable outlives the step whether
    // or not InputFn keeps a copy of it.
    const InputFn input(constant);

    // One step runs with the GIL held and without a cancellation hook, unlike the whole-trajectory
    // methods below.
    const Result<void, SimError> stepped =
        method_step(*method, model, state, t, dt, input, options, ws);
    if (!stepped.ok()) {
        raise_sim_error(stepped.error());
        return nullptr;
    }
    // A step can report success and still have overflowed to infinity or NaN. The error gives the
    // time at the end of the step: 1.5 for t=1 and dt=0.5.
    if (!std::all_of(state.begin(), state.end(), [](double v) { return std::isfinite(v); })) {
        raise_sim_error(SimError::non_finite("the state", t + dt));
        return nullptr;
    }
    return np::vector_from(std::move(state));
}

// ---- simulate --------------------------------------------------------------------

// The number of doubles of an array of this shape; a shape whose size does
// not fit memory at all is an allocation failure (MemoryError).
std::size_t checked_product(std::initializer_list<std::size_t> dims) {
    // Starting from 1 makes {3, 5, 2} give 30; a zero dimension gives 0, a valid empty size.
    std::size_t n = 1;
    for (std::size_t d : dims) {
        // The builtin stores the wrapped product in n even on overflow, so the result may only be
        // used when it returns false.
        if (__builtin_mul_overflow(n, d, &n)) throw std::bad_alloc();
    }
    // The size in bytes must also fit Python's signed size type. With 64 bits the limit is 2^60 -
    // 1 doubles, far below what the multiplication alone would let through.
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(double)) throw std::bad_alloc();
    return n;
}


PyObject* stats_dict(const SimStats& s, SolverMethod method) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // Each number is created inside the set_item call that takes it over, and || stops at the
    // first failure, so nothing more is built while an exception is pending. The Ref then drops
    // the partly filled dict.
    if (!set_item(d.get(), "steps", PyLong_FromUnsignedLongLong(s.steps)) ||
        !set_item(d.get(), "rhs_evals", PyLong_FromUnsignedLongLong(s.rhs_evals)) ||
        !set_item(d.get(), "newton_iterations", PyLong_FromUnsignedLongLong(s.newton_iterations)) ||
        !set_item(d.get(), "jacobian_evals", PyLong_FromUnsignedLongLong(s.jacobian_evals)) ||
        !set_item(d.get(), "rejected_steps", PyLong_FromUnsignedLongLong(s.rejected_steps)) ||
        !set_item(d.get(), "method", PyUnicode_FromString(solver_method_name(method)))) {
        return nullptr;
    }
    return d.release();
}

// The arguments simulate and simulate_sensitivities share after their names
// (x0, t, u, and the solver options from index 5 on), checked in the order
// both report them.
struct TrajectoryCall {
    SolverOptions options;
    std::vector<double> rows;  // the inputs, row-major; `inputs` views them
    InputSeries inputs;

    // Only interp is taken from the names; the method goes to the solver separately. The object is
    // not ready for use until take() has returned true.
    explicit TrajectoryCall(const Names& names) { inputs.interp = names.interp; }
    // inputs.rows may view this object's own rows, so the inputs of a copy would look into the
    // original. Deleting the copies also leaves the class without implicit moves.
    TrajectoryCall(const TrajectoryCall&) = delete;
    TrajectoryCall& operator=(const TrajectoryCall&) = delete;

    // Index 5 fits both callers because their tables agree up to max_newton. The record flags are
    // not touched here: each caller sets its own after take() has succeeded.
    bool take(const Model& model, const Arguments& a) {
        const VectorArg& x0 = a[0].vector;
        const VectorArg& grid = a[1].vector;
        options = options_from(a, 5);
        if (!warn_about_tolerances(a, 5)) return false;
        if (!require_contiguous(x0) || !require_contiguous(grid)) return false;

        // The driver's own checks, from the sizes alone, before the inputs are
        // copied: a wrong grid is reported even when the inputs would not fit
        // memory.
        std::optional<std::size_t> input_len;
        // Left empty when u is absent, which keeps \"no input\" distinct from an input of length
        // zero.
        if (a[2].given) input_len = a[2].matrix.rows * a[2].matrix.cols;
        if (auto valid = check_simulation_arguments(model, x0.len, grid.span(), input_len);
            !valid.ok()) {
            raise_sim_error(valid.error());
            return false;
        }
        if (a[2].given) {
            // The row-major copy is what lets u have any strides. rows must not change after the
            // next line, since a reallocation would leave inputs.rows dangling.
            rows = a[2].matrix.flatten();
            inputs.rows = std::span<const double>(rows);
        }
        return true;
    }
};

PyObject* simulate_body(const Model& model, const Arguments& a) {
    const VectorArg& x0 = a[0].vector;
    const VectorArg& grid = a[1].vector;
    Names names;
    // The names come first, so a bad method or interp is reported before any tolerance warning or
    // grid error.
    if (!names_from(a, 3, names)) return nullptr;
    TrajectoryCall call(names);
    if (!call.take(model, a)) return nullptr;
    SolverOptions& options = call.options;
    const InputSeries& inputs = call.inputs;
    // Overrides only what the caller passed; otherwise the default of SolverOptions stands.
    if (a[9].given) options.record_outputs = a[9].flag;
    if (a[10].given) options.record_energy = a[10].flag;

    std::optional<Progress> progress;
    // Progress counts intervals, one fewer than the grid points: 5 points make 4. The test for an
    // empty grid keeps the unsigned subtraction from wrapping round to a huge total.
    if (!Progress::from_argument(a[11].object, grid.len > 0 ? grid.len - 1 : 0, "interval",
                                 progress)) return nullptr;
    // Holds a pointer into progress, so it is declared after it and therefore destroyed first.
    SignalWatch signals(progress ? &*progress : nullptr);
    // Must come before the next line, which reaches the cancellation object through
    // options.cancel. That object comes from signals, which stays alive until the run is over.
    options.cancel = signals.cancellation();
    if (progress) options.cancel->publish_intervals_to(&progress->counter());
    // The lambda runs without the GIL, so it may use only C++ data and must not touch a Python
    // object. Arguments, model access and options all outlive it, being owned by this frame or by
    // method_entry.
    auto result = without_gil(
        [&] { return simulate(model, x0.span(), grid.span(), inputs, names.method, options); });
    // Tested before the result: an exception raised through the signal watch is what the caller
    // must see, not the error with which the interrupted run came back.
    if (signals.raised()) return nullptr;
    if (!result.ok()) {
        raise_sim_error(result.error());
        return nullptr;
    }
    if (progress && !progress->finish()) return nullptr;

    SimResult& r = result.value();
    // Sizes, stats and method are read out before the dict is built, because the vectors are moved
    // from there and their sizes can no longer be relied on afterwards.
    const auto T = static_cast<np::npy_intp>(r.t.size());
    const auto n_states = static_cast<np::npy_intp>(model.n_states());
    const auto n_inputs = static_cast<np::npy_intp>(model.n_inputs());
    // The column count follows from the data: 10 doubles over 5 points give 2 outputs, and an
    // empty block gives shape (T, 0). The test guards the division against an empty grid.
    const auto n_outputs = T > 0 ? static_cast<np::npy_intp>(r.outputs.size()) / T : 0;
    const SimStats stats = r.stats;
    const SolverMethod used = r.method;

    Ref d(PyDict_New());
    if (!d) return nullptr;
    if (!set_item(d.get(), "t", np::vector_from(std::move(r.t))) ||
        !set_item(d.get(), "x", np::array_from(std::move(r.x), {T, n_states})) ||
        !set_item(d.get(), "u", np::array_from(std::move(r.u), {T, n_inputs})) ||
        !set_item(d.get(), "energy", np::vector_from(std::move(r.energy))) ||
        !set_item(d.get(), "supplied_power", np::vector_from(std::move(r.supplied_power))) ||
        !set_item(d.get(), "outputs", np::array_from(std::move(r.outputs), {T, n_outputs})) ||
        !set_item(d.get(), "stats", stats_dict(stats, used))) {
        return nullptr;
    }
    return d.release();
}

// ---- simulate_sensitivities ------------------------------------------------------

// Columns [first, first + width) of the directions of every row of a
// rows x directions block; all of them are the block itself, handed over.
ResultVector direction_columns(ResultVector& all, std::size_t directions, std::size_t first,
                               std::size_t width) {
    // This empties the source, which is harmless only because a block as wide as all directions
    // leaves no columns for another one.
    if (first == 0 && width == directions) return std::move(all);
    // A row here is one state (or output) at one grid point. Without directions there is nothing
    // to divide by, and the result is empty.
    const std::size_t rows = directions > 0 ? all.size() / directions : 0;
    ResultVector out(checked_product({rows, width}));
    // With 3 parameters and 2 states there are 5 directions; the initial state's block has first 3
    // and width 2, so row 1 copies entries 8 and 9 of the source to entries 2 and 3.
    for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(all.data() + r * directions + first, width, out.data() + r * width);
    return out;
}

PyObject* simulate_sensitivities_body(const Model& model, const Arguments& a) {
    const VectorArg& x0 = a[0].vector;
    const VectorArg& grid = a[1].vector;
    Names names;
    if (!names_from(a, 3, names)) return nullptr;
    // Parsed after method and interp but before take(), so a bad wrt is reported ahead of any
    // tolerance warning, contiguity or grid error.
    auto wrt = parse_sensitivity_wrt(text_or(a[9], "params"));
    if (!wrt.ok()) {
        raise_sim_error(wrt.error());
        return nullptr;
    }
    TrajectoryCall call(names);
    if (!call.take(model, a)) return nullptr;
    SolverOptions& options = call.options;
    const InputSeries& inputs = call.inputs;
    // The returned dict has no energy entries, so recording them would be wasted work.
    options.record_energy = false;

    // This method has no progress parameter, so the watch serves cancellation alone.
    SignalWatch signals;
    options.cancel = signals.cancellation();
    auto result = without_gil([&] {
        return simulate_sensitivities(model, x0.span(), grid.span(), inputs, names.method, options, *wrt);
    });
    // As in simulate, a pending Python exception takes precedence over the error of the
    // interrupted run.
    if (signals.raised()) return nullptr;
    if (!result.ok()) {
        raise_sim_error(result.error());
        return nullptr;
    }

    SensitivityResult& r = result.value();
    const std::size_t points = r.sim.t.size(), d = r.directions;
    const std::size_t n = static_cast<std::size_t>(model.n_states());
    // Zero when only the initial state is asked for, because the parameters then have no columns
    // and the initial state's block must start at column 0 instead of n_params.
    const std::size_t n_params = *wrt == SensitivityWrt::InitialState ? 0 : static_cast<std::size_t>(model.n_params());
    const auto T = static_cast<np::npy_intp>(points);
    const auto n_states = static_cast<np::npy_intp>(n);
    const auto n_outputs = T > 0 ? static_cast<np::npy_intp>(r.sim.outputs.size()) / T : 0;
    const SimStats stats = r.sim.stats;
    const SolverMethod used = r.sim.method;

    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    if (!set_item(dict.get(), "x", np::array_from(std::move(r.sim.x), {T, n_states})) ||
        !set_item(dict.get(), "outputs", np::array_from(std::move(r.sim.outputs), {T, n_outputs}))) {
        return nullptr;
    }
    // The parameters' directions come first, then the initial state's.
    struct Block {
        const char* states;
        const char* outputs;
        std::size_t first, width;
    };
    std::vector<Block> blocks;
    // The two conditions exclude rather than select, so \"both\" passes each of them and yields
    // two blocks, while \"params\" and \"x0\" yield one.
    if (*wrt != SensitivityWrt::InitialState) blocks.push_back({"dx_dp", "doutputs_dp", 0, n_params});
    if (*wrt != SensitivityWrt::Params) blocks.push_back({"dx_dx0", "doutputs_dx0", n_params, n});
    for (const Block& b : blocks) {
        const auto w = static_cast<np::npy_intp>(b.width);
        // direction_columns flattens grid points and states into rows, and the shape separates
        // them again: 4 points, 2 states and 3 directions are 8 rows of 3, returned as (4, 2, 3).
        if (!set_item(dict.get(), b.states,
                      np::array_from(direction_columns(r.dx, d, b.first, b.width), {T, n_states, w})) ||
            !set_item(dict.get(), b.outputs,
                      np::array_from(direction_columns(r.doutputs, d, b.first, b.width), {T, n_outputs, w}))) {
            return nullptr;
        }
    }
    if (!set_item(dict.get(), "stats", stats_dict(stats, used))) return nullptr;
    return dict.release();
}

// ---- simulate_batch ----------------------------------------------------------------

// on_error and max_threads, the keyword-only options of the batch's runs.
bool batch_control_from(const Arguments& a, BatchControl& control) {
    const std::string_view on_error = text_or(a[10], "raise");
    // \"raise\" needs no branch of its own: it leaves control at its defaults. Anything else, the
    // empty string included, is an error.
    if (on_error == "nan") {
        control.runs_fail_alone = true;
    } else if (on_error != "raise") {
        // A string_view need not end in a null byte, so the str is built from pointer and length;
        // %R then quotes it in the message.
        Ref given(PyUnicode_FromStringAndSize(on_error.data(),
                                              static_cast<Py_ssize_t>(on_error.size())));
        if (!given) return false;
        PyErr_Format(PyExc_ValueError, "on_error must be \"raise\" or \"nan\", got %R",
                     given.get());
        return false;
    }
    if (a[12].given) {
        // Zero is refused rather than read as \"no limit\"; leaving the argument out or passing
        // None is how a caller asks for the default.
        if (a[12].count == 0) {
            PyErr_SetString(PyExc_ValueError, "max_threads must be at least 1");
            return false;
        }
        // Matters where size_t is narrower than the count: with 32 bits a plain cast would turn
        // 2^32 + 1 into 1 thread, while this clamps to the largest value.
        control.max_workers = a[12].count > SIZE_MAX ? SIZE_MAX
                                                     : static_cast<std::size_t>(a[12].count);
    }
    return true;
}

// The failed batch's exception says which run it comes from: a study of
// thousands of runs must not have to be bisected by hand.
void name_the_failed_run(std::size_t run, std::size_t n_runs) {
    // Works on the exception that is already pending, so it must be called after raise_sim_error.
    // The run number goes unshifted into both the note and the attribute.
    add_note("in run " + std::to_string(run) + " of " + std::to_string(n_runs));
    set_exception_attribute("run", PyLong_FromSize_t(run));
}

// "failed" (one flag per run) and "errors" (each failed run's message, None
// for the others) of a batch whose runs failed alone.
bool add_run_status(PyObject* dict, const BatchReport& report, std::size_t n_runs) {
    std::vector<unsigned char> failed(n_runs, 0);
    Ref errors(PyList_New(static_cast<Py_ssize_t>(n_runs)));
    if (!errors) return false;
    for (std::size_t i = 0; i < n_runs; ++i) {
        // PyList_New leaves its slots null, and Python code must not see such a list. Filling each
        // slot with None first means that only the failed runs have to be set below.
        // PyList_SetItem steals the new reference.
        PyList_SetItem(errors.get(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
    }
    // run indexes both containers and must be below n_runs. If run 1 of 3 failed, failed is 0, 1,
    // 0 and errors is None, its message, None.
    for (const auto& [run, error] : report.run_failures) {
        failed[run] = 1;
        const std::string text = error.display();
        // With \"replace\", bytes that are not valid UTF-8 become replacement characters, so an
        // odd message cannot itself make the call fail.
        PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                 "replace");
        if (message == nullptr) return false;
        PyList_SetItem(errors.get(), static_cast<Py_ssize_t>(run), message);  // steals
    }
    // If the first insertion fails, && skips the second, release() is not called and the Ref still
    // frees the list.
    return set_item(dict, "failed", np::bool_vector(failed)) &&
           set_item(dict, "errors", errors.release());
}

PyObject* simulate_batch_body(const Model& model, const Arguments& a) {
    const MatrixArg& x0s = a[0].matrix;
    const VectorArg& grid = a[1].vector;
    Names names;
    // Index 4 here and 6 below, one more than in simulate, because params sits before the method.
    if (!names_from(a, 4, names)) return nullptr;
    SolverOptions options = options_from(a, 6);
    // A batch returns only states and energies, so these two are fixed and not offered as
    // parameters.
    options.record_outputs = false;
    options.record_energy = true;
    if (!warn_about_tolerances(a, 6)) return nullptr;
    BatchControl control;
    if (!batch_control_from(a, control)) return nullptr;
    // Only the grid has to be contiguous; x0s, u and params are copied through row() and
    // flatten().
    if (!require_contiguous(grid)) return nullptr;

    // Everything that can fail before a run integrates fails here, from the
    // shapes alone, before anything is copied or sized per run: a faulty
    // batch of a million runs must report its fault, not run out of memory.
    BatchShape shape{x0s.rows, x0s.cols, std::nullopt, 0, std::nullopt};
    // Without params the two fields stay empty, which is different from a params array with zero
    // rows.
    if (a[3].given) {
        shape.parameter_sets = a[3].matrix.rows;
        shape.params_len = a[3].matrix.cols;
    }
    if (a[2].given) shape.input_len = a[2].matrix.rows * a[2].matrix.cols;
    if (auto valid = check_batch_shape(model, shape, grid.span()); !valid.ok()) {
        raise_sim_error(valid.error());
        return nullptr;
    }

    // inputs views this vector, so it has to stay alive and unchanged until the runs have ended.
    // All runs share the one input series.
    std::vector<double> rows;
    InputSeries inputs;
    inputs.interp = names.interp;
    if (a[2].given) {
        rows = a[2].matrix.flatten();
        inputs.rows = std::span<const double>(rows);
    }
    std::vector<std::vector<double>> initial_states(x0s.rows);
    for (std::size_t i = 0; i < x0s.rows; ++i) initial_states[i] = x0s.row(i);
    std::optional<std::vector<std::vector<double>>> parameter_sets;
    if (a[3].given) {
        const MatrixArg& p = a[3].matrix;
        // Creates one empty vector per row, which the loop then replaces with that row's values.
        parameter_sets.emplace(p.rows);
        for (std::size_t i = 0; i < p.rows; ++i) (*parameter_sets)[i] = p.row(i);
    }
    // The runs write their states and energies straight into the result
    // buffers: nothing per run to keep, nothing to gather afterwards.
    const std::size_t x_count = checked_product({initial_states.size(), grid.len,
                                                 static_cast<std::size_t>(model.n_states())});
    // For 3 runs over 5 points with 2 states the states take 30 doubles and the energies 15. A
    // product that cannot fit throws before either buffer is allocated.
    const std::size_t energy_count = checked_product({initial_states.size(), grid.len});
    const auto N = static_cast<np::npy_intp>(initial_states.size());
    const auto T = static_cast<np::npy_intp>(grid.len);
    const auto n_states = static_cast<np::npy_intp>(model.n_states());
    np::RawBuffer states(x_count);
    np::RawBuffer energies(energy_count);
    std::optional<Progress> progress;
    // Counts whole runs, so the total is the number of initial states, not the grid's intervals as
    // in simulate.
    if (!Progress::from_argument(a[11].object, initial_states.size(), "run", progress)) {
        return nullptr;
    }
    // The runs report through control, whereas simulate publishes its intervals through the
    // cancellation object.
    if (progress) control.runs_ended = &progress->counter();
    SignalWatch signals(progress ? &*progress : nullptr);
    options.cancel = signals.cancellation();
    BatchReport report;
    auto done = without_gil([&] {
        return simulate_batch_into(model, initial_states, parameter_sets, grid.span(), inputs,
                                   names.method, options, states, energies, control, report);
    });
    if (signals.raised()) return nullptr;
    if (!done.ok()) {
        raise_sim_error(done.error());
        // Only a failure that belongs to one run carries a number; otherwise the exception goes
        // out without the note.
        if (report.failed_run) name_the_failed_run(*report.failed_run, initial_states.size());
        return nullptr;
    }
    if (progress && !progress->finish()) return nullptr;

    Ref d(PyDict_New());
    if (!d) return nullptr;
    // t is copied into a vector of its own, so the returned array does not share memory with the
    // grid argument.
    if (!set_item(d.get(), "t", np::vector_from(std::vector<double>(grid.span().begin(),
                                                                     grid.span().end()))) ||
        !set_item(d.get(), "x", np::array_from(std::move(states), {N, T, n_states})) ||
        !set_item(d.get(), "energy", np::array_from(std::move(energies), {N, T}))) {
        return nullptr;
    }
    // Both keys are present whenever on_error is \"nan\", even if no run failed, so callers need
    // not test for them.
    if (control.runs_fail_alone && !add_run_status(d.get(), report, initial_states.size())) {
        return nullptr;
    }
    return d.release();
}

// ---- the method table ------------------------------------------------------------

template <const CallSpec& Spec, Body body>
PyCFunction entry() {
    // PyMethodDef holds the two-argument PyCFunction type, while method_entry takes four
    // arguments. The detour through void (*)() is the customary way to cast between unrelated
    // function types without a compiler warning. Python calls the function by its real signature,
    // chosen from the flags.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Spec, body>));
}

// Must match the parameters of method_entry: self, an argument array, its length and the keyword
// names. Other flags would make Python call it with the wrong arguments.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// ", rtol=1e-8, atol=1e-10, newton_tol=1e-10, max_newton=50": the defaults
// of the options record, as the signatures show them.
#define VELMO_OPTION_TEXT(type, name, value) ", " #name "=" #value
// Each option expands to its name and value as text, so the signatures of step, simulate and
// simulate_batch follow the record. simulate_sensitivities spells the same defaults out by hand
// and has to be kept in step with them.
#define VELMO_OPTIONS_TEXT VELMO_CALLER_OPTIONS(VELMO_OPTION_TEXT)

// Python takes the part of each text before \"--\" as the signature shown by help() and inspect,
// so it must agree in order and defaults with the parameter table and the body. The entry of nulls
// ends the table and must stay last.
PyMethodDef methods[] = {
    {"rhs", entry<kRhs, rhs_body>(), kFlags,
     "rhs($self, x, u=None, t=0.0)\n--\n\ndx/dt at (x, u, t)."},
    {"jacobian", entry<kJacobian, jacobian_body>(), kFlags,
     "jacobian($self, x, u=None, t=0.0)\n--\n\nd(dx/dt)/dx at (x, u, t), shape (n, n)."},
    {"energy", entry<kEnergy, energy_body>(), kFlags,
     "energy($self, x)\n--\n\nStored energy H(x)."},
    {"grad_h", entry<kGradH, grad_h_body>(), kFlags, "grad_h($self, x)\n--\n\ngrad H(x)."},
    {"outputs", entry<kOutputs, outputs_body>(), kFlags,
     "outputs($self, x, u=None, t=0.0)\n--\n\nNamed outputs at (x, u, t)."},
    {"port_outputs", entry<kPortOutputs, port_outputs_body>(), kFlags,
     "port_outputs($self, x, u=None, t=0.0)\n--\n\n"
     "Port outputs y (the conjugate of each port's u)."},
    {"supplied_power", entry<kSuppliedPower, supplied_power_body>(), kFlags,
     "supplied_power($self, x, u=None, t=0.0)\n--\n\n"
     "Power entering through all ports at (x, u, t)."},
    {"step", entry<kStep, step_body>(), kFlags,
     "step($self, x, u, t, dt, method=\"midpoint\"" VELMO_OPTIONS_TEXT ")\n--\n\n"
     "One integration step with a constant input."},
    {"simulate", entry<kSimulate, simulate_body>(), kFlags,
     "simulate($self, x0, t, u=None, method=\"midpoint\", interp=\"hold\"" VELMO_OPTIONS_TEXT
     ", record_outputs=True, record_energy=True, *, progress=None)\n--\n\n"
     "Integrate over a time grid.\n"
     "\n"
     "``u`` is ``(len(t), n_inputs)`` or ``None`` for zero inputs. Returns a\n"
     "dict with ``t``, ``x``, ``u``, ``energy``, ``supplied_power``,\n"
     "``outputs`` and ``stats``."},
    {"simulate_batch", entry<kSimulateBatch, simulate_batch_body>(), kFlags,
     "simulate_batch($self, x0s, t, u=None, params=None, method=\"midpoint\", interp=\"hold\""
     VELMO_OPTIONS_TEXT ", *, on_error=\"raise\", progress=None, max_threads=None)\n--\n\n"
     "Many simulations in parallel: ``x0s`` is ``(N, n_states)``, ``params``\n"
     "optionally ``(N, n_params)``. Returns ``x`` of shape ``(N, len(t), n_states)``\n"
     "and ``energy`` of shape ``(N, len(t))``."},
    {"simulate_sensitivities", entry<kSimulateSensitivities, simulate_sensitivities_body>(), kFlags,
     "simulate_sensitivities($self, x0, t, u=None, method=\"midpoint\", interp=\"hold\", "
     "rtol=1e-8, atol=1e-10, newton_tol=1e-10, max_newton=50, wrt=\"params\")\n--\n\n"
     "Integrate over a time grid with the exact derivatives of the trajectory.\n"
     "\n"
     "``wrt`` is ``\"params\"``, ``\"x0\"`` or ``\"both\"``. Returns a dict with\n"
     "``x`` and ``outputs`` as ``simulate`` gives them, ``dx_dp`` of shape\n"
     "``(len(t), n_states, n_params)`` and ``doutputs_dp`` when ``wrt`` covers\n"
     "the parameters, ``dx_dx0`` and ``doutputs_dx0`` when it covers the\n"
     "initial state, and ``stats``."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The one function here with external linkage. The table has static storage, so the pointer stays
// valid for as long as a type refers to it.
PyMethodDef* model_methods() { return methods; }

}  // namespace velmo::py

#pragma once
// Vocabulary of time integration: methods, input interpolation, options,
// counters, the per-run work area and the input callable.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "model/model.hpp"
#include "solver/cancellation.hpp"
#include "solver/method_table.hpp"
#include "solver/sim_error.hpp"

namespace velmo {

#define VELMO_SOLVER_METHOD_ENUM(id, ...) id,
enum class SolverMethod : std::uint8_t { VELMO_SOLVER_METHODS(VELMO_SOLVER_METHOD_ENUM) };
#undef VELMO_SOLVER_METHOD_ENUM
#define VELMO_SOLVER_METHOD_NAME(id, name, ...) name,
// The canonical names, in the order of the numeric codes.
inline constexpr const char* kSolverMethodNames[] = {VELMO_SOLVER_METHODS(VELMO_SOLVER_METHOD_NAME)};
#undef VELMO_SOLVER_METHOD_NAME
#define VELMO_SOLVER_METHOD_ID(id, ...) SolverMethod::id,
// Every method, in the order of the numeric codes.
inline constexpr SolverMethod kSolverMethods[] = {VELMO_SOLVER_METHODS(VELMO_SOLVER_METHOD_ID)};
#undef VELMO_SOLVER_METHOD_ID
enum class InputInterp : std::uint8_t { Hold, Linear };

Result<SolverMethod, SimError> parse_solver_method(std::string_view name);
Result<InputInterp, SimError> parse_input_interp(std::string_view name);
// Its canonical name.
const char* solver_method_name(SolverMethod method);

// The options a caller sets by name, with their defaults: written once here,
// as the record's initialisers and, spelt the same, in the signatures the
// module shows (its docstrings, and through them the checked type stub).
#define VELMO_CALLER_OPTIONS(X)      \
    X(double, rtol, 1e-8)            \
    X(double, atol, 1e-10)           \
    X(double, newton_tol, 1e-10)     \
    X(std::uint64_t, max_newton, 50)

struct SolverOptions {
#define VELMO_OPTION_FIELD(type, name, value) type name = value;
    VELMO_CALLER_OPTIONS(VELMO_OPTION_FIELD)
#undef VELMO_OPTION_FIELD
    std::uint64_t max_substeps = 1000000;
    bool record_outputs = true;
    bool record_energy = true;
    // Looked at by every run at its checkpoints; null: never cancelled.
    Cancellation* cancel = nullptr;
    // When set, every accepted attempt appends what its derivative needs:
    // for rk45 the interval's t0 and t1, the attempt's t and h, then the
    // state it started from (the tests' record of the steps taken); for
    // midpoint the (sub)step's t and dt, the state it started from, then the
    // midpoint of its converged iterate (solver/sensitivities.cpp).
    std::vector<double>* accepted_attempts = nullptr;
};

struct SimStats {
    std::uint64_t steps = 0;
    std::uint64_t rhs_evals = 0;
    std::uint64_t newton_iterations = 0;
    std::uint64_t jacobian_evals = 0;
    std::uint64_t rejected_steps = 0;
};

// Everything one run needs, allocated once before its first step (all zero).
struct SolverWorkspace {
    // With the buffers of every method.
    explicit SolverWorkspace(const Model& model);
    // With the buffers of one method only (the others stay empty).
    SolverWorkspace(const Model& model, SolverMethod method);

    EvalWorkspace eval;
    std::vector<double> u;  // max(n_inputs, 1) entries
    // The vectors a generic step works in (kWorkVectors of n_states values).
    std::vector<double> stages;
    // A whole step in machine code: its inputs and results (see
    // solver/step_code.hpp); rk45 stage by stage: the candidate, then the
    // numerators of the error estimate.
    std::vector<double> step_inputs, step_outputs;
    // midpoint
    std::vector<double> f0;  // the predictor's slope
    // the iterate, the midpoint, the derivative there and the residual (n_states
    // each), then the Jacobian (n_states^2, row-major): the layout of the
    // outputs of an attempt's opening in machine code
    std::vector<double> newton;
    std::vector<std::size_t> pivots;
    std::vector<double> iter;  // the iteration matrix, n_states * n_states, row-major
    std::vector<double> differences;  // 2 * n_states: the scratch of a difference Jacobian from fm
    // recording: the outputs, and a grid point's record in one call
    // (Model::record_code: energy, supplied power, outputs)
    std::vector<double> outputs, recorded;
    SimStats stats;
    // Never stops unless the run sets it up from its options.
    Checkpoint checkpoint;

private:
    SolverWorkspace(const Model& model, std::span<const SolverMethod> methods);
};

// A non-owning callable that fills the input vector for a fraction theta of
// the current interval. Calling it costs one indirect call and no allocation.
class InputFn {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InputFn>>>
    InputFn(F& f)  // NOLINT: implicit on purpose, the callable must outlive the InputFn
        : ctx_(static_cast<void*>(&f)), call_([](void* ctx, double theta, std::span<double> u) {
              (*static_cast<F*>(ctx))(theta, u);
          }) {}

    void operator()(double theta, std::span<double> u) const { call_(ctx_, theta, u); }

private:
    void* ctx_;
    void (*call_)(void*, double, std::span<double>);
};

}  // namespace velmo

#pragma once
// From a method's numeric code to its generic step type, as the method
// table (method_table.hpp) lists them.

#include <cstddef>
#include <type_traits>

#include "solver/solver_types.hpp"

namespace velmo {

// What the table says of the method whose step type is M.
template <class M>
struct MethodEntry;

#define VELMO_SOLVER_METHOD_ENTRY(id, canonical, type, evaluations, ...)   \
    template <>                                                           \
    struct MethodEntry<type> {                                            \
        static constexpr SolverMethod kMethod = SolverMethod::id;         \
        static constexpr std::size_t kEvaluations = evaluations;          \
    };
VELMO_SOLVER_METHODS(VELMO_SOLVER_METHOD_ENTRY)
#undef VELMO_SOLVER_METHOD_ENTRY

// Calls f with a value of the step type of `method`.
template <class F>
decltype(auto) with_method(SolverMethod method, F&& f) {
    switch (method) {
#define VELMO_SOLVER_METHOD_CASE(id, canonical, type, ...) \
    case SolverMethod::id:                                 \
        return f(type{});
        VELMO_SOLVER_METHODS(VELMO_SOLVER_METHOD_CASE)
#undef VELMO_SOLVER_METHOD_CASE
    }
    return f(MidpointMethod{});
}

// Calls f with a value of every step type, in the order of the codes.
template <class F>
void for_each_method(F&& f) {
#define VELMO_SOLVER_METHOD_EACH(id, canonical, type, ...) f(type{});
    VELMO_SOLVER_METHODS(VELMO_SOLVER_METHOD_EACH)
#undef VELMO_SOLVER_METHOD_EACH
}

// Fixed-step explicit methods: a step per interval that cannot fail, run by
// one generic driver and traced by one generic tracer.
template <class M>
concept ExplicitMethod = requires {
    M::kInputAt;
    M::kWorkVectors;
};

}  // namespace velmo

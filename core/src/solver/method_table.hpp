#pragma once
// The integration methods, declared once. The enumeration, the names the
// parser accepts, the canonical names (the module's SOLVERS and its type
// stub's Literal are made from this list too), the workspace's sizes and
// the dispatch to each method's generic step (method_dispatch.hpp) all come
// from here.
//
// X(Enum, canonical name, generic step type, derivative evaluations of its
//   step in machine code, other accepted names...)
// The evaluations are those of one step (euler, rk4), one attempt (rk45) or
// the opening of an attempt (midpoint); tracing checks them against the
// step's own. The order is the numeric code.

// The generic steps the rows name.
#include "solver/euler_method.hpp"
#include "solver/midpoint_method.hpp"
#include "solver/rk4_method.hpp"
#include "solver/rk45_method.hpp"

#define VELMO_SOLVER_METHODS(X)                                      \
    X(Euler, "euler", EulerMethod, 1)                                \
    X(Rk4, "rk4", Rk4Method, 4)                                      \
    X(Rk45, "rk45", Rk45Method, 7, "adaptive")                       \
    X(Midpoint, "midpoint", MidpointMethod, 2, "auto", "implicit_midpoint")

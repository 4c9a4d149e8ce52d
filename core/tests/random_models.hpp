#pragma once
// Random model documents with every operator (every operand a random tree of
// states, inputs, parameters, time and constants, with subtrees repeated
// verbatim), for the tests that hold whole simulations to their properties.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "expr/operators.hpp"

namespace velmo::testing {

// Finite constants only: documents cannot write NaN or infinities.
inline constexpr double kConstants[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, -2.5, 1e-300, 1e300, 0.1, 4.0};

struct ModelWriter {
    std::mt19937_64 rng;
    std::size_t n_states, n_inputs, n_params;
    std::vector<std::string> pool;  // earlier subtrees, repeated verbatim

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    std::string leaf() {
        const std::size_t slots = n_states + n_inputs + n_params + 1;
        if (pick(10) < 7) return "[\"ref\", " + std::to_string(pick(static_cast<int>(slots))) + "]";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", kConstants[pick(static_cast<int>(std::size(kConstants)))]);
        return std::string("[\"const\", ") + buf + "]";
    }

    std::string tree(int depth) {
        if (!pool.empty() && pick(10) < 3) return pool[pick(static_cast<int>(pool.size()))];
        if (depth == 0 || pick(10) < 2) return leaf();
        const OperatorInfo& op = kOperatorList[2 + pick(static_cast<int>(kOperatorCount) - 2)];
        std::string s = "[\"" + std::string(op.name) + "\"";
        if (op.op == OpCode::Pw) {
            s += ", " + tree(depth - 1) + ", [-1, 0, 2], [[0.5, 1, -1], [0.25, -2, 0.75]]]";
        } else {
            for (int i = 0; i < arity(op.op); ++i) s += ", " + tree(depth - 1);
            s += "]";
        }
        if (pick(4) == 0) pool.push_back(s);
        return s;
    }

    std::string document(bool with_jacobian) {
        std::string s = "{\"n_states\": " + std::to_string(n_states) +
                        ", \"n_inputs\": " + std::to_string(n_inputs) +
                        ", \"n_params\": " + std::to_string(n_params) + ", \"param_values\": [";
        for (std::size_t i = 0; i < n_params; ++i) s += (i ? ", " : "") + std::to_string(0.25 + 0.5 * i);
        s += "], \"rhs\": [";
        for (std::size_t i = 0; i < n_states; ++i) s += (i ? ", " : "") + tree(4);
        s += "]";
        if (with_jacobian) {
            s += ", \"jacobian\": [";
            for (std::size_t i = 0; i < n_states * n_states; ++i) s += (i ? ", " : "") + tree(3);
            s += "]";
        }
        // Recorded quantities, so that runs that record compare them too.
        s += ", \"energy\": " + tree(3) + ", \"port_outputs\": [" + tree(3) +
             "], \"port_values\": [" + tree(3) + "], \"outputs\": [" + tree(3) + ", " + tree(3) +
             "], \"output_names\": [\"a\", \"b\"]";
        return s + "}";
    }
};

}  // namespace velmo::testing

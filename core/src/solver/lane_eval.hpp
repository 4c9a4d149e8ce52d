#pragma once
// One group of a model evaluated for W runs in lockstep: its arguments and
// results lane arrays (slot k of lane l at [k * W + l], t one value per lane).
// Each lane is the run's own evaluation, so its results are the bits the
// run alone would get.

#include <cstddef>

#include "expr/compiled_group.hpp"
#include "solver/lane_buffer.hpp"

namespace velmo {

// The lengths of a group's arguments (the results' is the group's own).
struct LaneShape {
    std::size_t n_x = 0;
    std::size_t n_u = 0;
    std::size_t n_p = 0;
};

template <int W>
class LaneEval {
public:
    LaneEval() = default;
    // Room for every group of at most max_scratch nodes, arguments of at
    // most max_args values and max_out results.
    LaneEval(std::size_t max_scratch, std::size_t max_args, std::size_t max_out)
        : scratch_(max_scratch + 1), x_(max_args), u_(max_args), p_(max_args), out_(max_out + 1) {}

    void run(const CompiledGroup& g, const LaneShape& shape, const double* x, const double* u,
             const double* p, const double* t, double* out) const {
        const std::size_t n_out = g.graph().outputs().size();
        for (int l = 0; l < W; ++l) {
            gather(x, shape.n_x, l, x_.data());
            gather(u, shape.n_u, l, u_.data());
            gather(p, shape.n_p, l, p_.data());
            g.run(EvalArgs{x_.data(), u_.data(), p_.data(), t[l]}, out_.data(), scratch_.data());
            for (std::size_t k = 0; k < n_out; ++k) out[k * W + l] = out_[k];
        }
    }

private:
    static void gather(const double* lanes, std::size_t len, int l, double* to) {
        for (std::size_t k = 0; k < len; ++k) to[k] = lanes[k * W + l];
    }

    LaneBuffer scratch_, x_, u_, p_, out_;
};

}  // namespace velmo

#pragma once
// One group of a model evaluated for W runs in lockstep: its arguments and
// results lane arrays (slot k of lane l at [k * W + l], t one value per lane).
// Each lane gets the bits the run alone gets (CompiledGroup::run_lanes: the
// group's lane machine code or the lane interpreter).

#include <cstddef>

#include "expr/compiled_group.hpp"
#include "solver/lane_buffer.hpp"

namespace velmo {

template <int W>
class LaneEval {
public:
    LaneEval() = default;
    // Room for every group of at most max_nodes nodes.
    explicit LaneEval(std::size_t max_nodes) : scratch_((max_nodes + 1) * W) {}

    // Room for g too (groups made after construction, like whole steps).
    void fit(const CompiledGroup& g) {
        const std::size_t need = g.lane_scratch_len(W) + W;
        if (scratch_.size() < need) scratch_ = LaneBuffer(need);
    }

    void run(const CompiledGroup& g, const double* x, const double* u, const double* p,
             const double* t, double* out) const {
        g.run_lanes<W>(LaneArgs<W>{x, u, p, t}, out, scratch_.data());
    }

private:
    LaneBuffer scratch_;
};

}  // namespace velmo

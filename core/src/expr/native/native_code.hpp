#pragma once
// Machine code for graphs: per graph a function that computes every node in
// order and stores the results, the same operations as the graph interpreter.
// All graphs of one model share one block of pages, so that loading pays for
// one set of system calls; blocks of many models share a mapping (see
// code_arena.hpp). The code lives as long as the NativeCode object and
// survives fork (the child inherits the mapping).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "expr/graph.hpp"
#include "expr/native/code_arena.hpp"

namespace velmo {

// x, u, p, t: states, inputs, parameters and time, as in EvalArgs, passed in
// registers (an argument block in memory would put a store and a dependent
// load in front of every read); out: one value per graph output; scratch:
// room for one double per graph node.
using NativeFn = void (*)(const double* x, const double* u, const double* p, double t, double* out,
                          double* scratch);
// The same for W runs at once (Graph::eval_lanes): every array slot-major
// and lane-minor, t holding each lane's time; out has W doubles per output,
// scratch W per node.
using LaneFn = void (*)(const double* x, const double* u, const double* p, const double* t, double* out,
                        double* scratch);

class NativeCode {
public:
    // nullptr when machine code cannot be had: another processor, a build
    // without the assembler, no executable memory, or a graph the generator
    // does not take.
    // width 1: the scalar functions (entry); 2: lane code in SSE2, 4: lane
    // code in AVX (lane_entry), nullptr on a processor without AVX2.
    static std::unique_ptr<NativeCode> compile(std::span<const Graph* const> graphs, int width = 1);

    // Whether this build can generate machine code at all.
    static bool available();
    // Whether the processor and the system run AVX2 code (always false in a
    // build that cannot generate code).
    static bool has_avx2();

    // The code reads its graphs' tables by address, so it belongs to one
    // set of graphs and cannot be copied.
    NativeCode(const NativeCode&) = delete;
    NativeCode& operator=(const NativeCode&) = delete;

    // The function of graphs[i].
    NativeFn entry(std::size_t i) const { return reinterpret_cast<NativeFn>(entries_[i]); }
    // The lane function of graphs[i], for code compiled with width 2 or 4.
    LaneFn lane_entry(std::size_t i) const { return reinterpret_cast<LaneFn>(entries_[i]); }
    // Bytes of executable pages held.
    std::size_t size() const { return block_.size(); }

private:
    NativeCode(CodeBlock block, std::vector<std::uintptr_t> entries);
    CodeBlock block_;
    std::vector<std::uintptr_t> entries_;
};

}  // namespace velmo

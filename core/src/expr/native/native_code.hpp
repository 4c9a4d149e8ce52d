#pragma once
// Machine code for graphs: per graph a function that computes every node in
// order and stores the results, the same operations as the graph interpreter.
// All graphs of one model share one block of pages, so that loading pays for
// one set of system calls; blocks of many models share a mapping (see
// code_arena.hpp). The code lives as long as the NativeCode object and
// survives fork (the child inherits the mapping).

#include <cstddef>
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

class NativeCode {
public:
    // nullptr when machine code cannot be had: another processor, a build
    // without the assembler, no executable memory, or a graph the generator
    // does not take.
    static std::unique_ptr<NativeCode> compile(std::span<const Graph* const> graphs);

    // Whether this build can generate machine code at all.
    static bool available();

    // The code reads its graphs' tables by address, so it belongs to one
    // set of graphs and cannot be copied.
    NativeCode(const NativeCode&) = delete;
    NativeCode& operator=(const NativeCode&) = delete;

    // The function of graphs[i].
    NativeFn entry(std::size_t i) const { return entries_[i]; }
    // Bytes of executable pages held.
    std::size_t size() const { return block_.size(); }

private:
    NativeCode(CodeBlock block, std::vector<NativeFn> entries);
    CodeBlock block_;
    std::vector<NativeFn> entries_;
};

}  // namespace velmo

#pragma once
// Machine code for graphs: per graph a function that computes every node in
// order and stores the results, the same operations as the graph interpreter.
// All graphs of one model share one mapping, so that loading pays for one
// set of system calls.
//
// The pages are mapped writable, filled, then made read-only and executable;
// they are never writable and executable at once. They live as long as the
// NativeCode object and survive fork (the child inherits the mapping).

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "expr/graph.hpp"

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

    ~NativeCode();
    NativeCode(const NativeCode&) = delete;
    NativeCode& operator=(const NativeCode&) = delete;

    // The function of graphs[i].
    NativeFn entry(std::size_t i) const { return entries_[i]; }
    std::size_t size() const { return size_; }

private:
    NativeCode(void* pages, std::size_t size, std::vector<NativeFn> entries);
    void* pages_;
    std::size_t size_;
    std::vector<NativeFn> entries_;
};

}  // namespace velmo

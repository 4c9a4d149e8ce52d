#pragma once
// Machine code for one graph: a function that computes every node in order
// and stores the results, the same operations as the graph interpreter.
//
// The pages are mapped writable, filled, then made read-only and executable;
// they are never writable and executable at once. They live as long as the
// NativeCode object and survive fork (the child inherits the mapping).

#include <cstddef>
#include <memory>

#include "expr/graph.hpp"

namespace velmo {

// args: where states, inputs, parameters and time are; out: one value per
// graph output; scratch: room for one double per graph node.
using NativeFn = void (*)(const EvalArgs* args, double* out, double* scratch);

class NativeCode {
public:
    // nullptr when machine code cannot be had: another processor, a build
    // without the assembler, no executable memory, or a graph the generator
    // does not take.
    static std::unique_ptr<NativeCode> compile(const Graph& graph);

    // Whether this build can generate machine code at all.
    static bool available();

    ~NativeCode();
    NativeCode(const NativeCode&) = delete;
    NativeCode& operator=(const NativeCode&) = delete;

    NativeFn entry() const { return entry_; }
    std::size_t size() const { return size_; }

private:
    NativeCode(void* pages, std::size_t size);
    void* pages_;
    std::size_t size_;
    NativeFn entry_;
};

}  // namespace velmo

#pragma once
// Code derived from a model's groups on first use (the tangent steps of
// sensitivities), kept with the model's code so that later calls, from any
// copy of the model and any thread, run it without tracing and compiling it
// again: a fit calls for the same derivatives hundreds of times.
//
// No lock is held while code is made (as for the whole steps, see
// lazy_steps.hpp): a process forked meanwhile must not inherit a held lock.
// Threads that ask for a key at once may each make it; the first offer is
// kept, the others are dropped. The pieces are the same, so who wins does
// not matter.

#include <atomic>
#include <cstdint>
#include <functional>

#include "expr/compiled_group.hpp"

namespace velmo {

class DerivedCode {
public:
    DerivedCode() = default;
    ~DerivedCode();
    DerivedCode(const DerivedCode&) = delete;
    DerivedCode& operator=(const DerivedCode&) = delete;

    // The code stored under `key`, made by `make` if there is none yet. The
    // code depends on nothing but the model's graphs and the key: parameter
    // values are arguments of every run.
    const CompiledGroup& get(std::uint64_t key, const std::function<CompiledGroup()>& make) const;

private:
    // A list that only grows at its head: a node never moves, so references
    // to its code stay valid, and readers need no lock.
    struct Node {
        std::uint64_t key;
        CompiledGroup code;
        const Node* next;
    };
    static const Node* find(const Node* from, const Node* until, std::uint64_t key);
    mutable std::atomic<const Node*> head_{nullptr};
};

}  // namespace velmo

#pragma once
// Code derived from a model's groups on first use (the tangent steps of
// sensitivities), kept with the model's code so that later calls, from any
// copy of the model and any thread, run it without tracing and compiling it
// again: a fit calls for the same derivatives hundreds of times.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "expr/compiled_group.hpp"

namespace velmo {

class DerivedCode {
public:
    DerivedCode() : state_(std::make_unique<State>()) {}

    // The code stored under `key`, made by `make` if there is none yet. The
    // code depends on nothing but the model's graphs and the key: parameter
    // values are arguments of every run. Concurrent first requests for one
    // key make it once.
    const CompiledGroup& get(std::uint64_t key, const std::function<CompiledGroup()>& make) const;

private:
    struct State {
        std::mutex mutex;
        // Node-based: a stored group never moves, so references stay valid.
        std::map<std::uint64_t, std::unique_ptr<CompiledGroup>> groups;
    };
    std::unique_ptr<State> state_;
};

}  // namespace velmo

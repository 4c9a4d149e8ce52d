#include "expr/compiled_group.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace velmo {

CompiledGroup::CompiledGroup(Graph graph, Backend backend) : graph_(std::move(graph)) {
    if (backend == Backend::Native) {
        CompiledGroup* self = this;
        compile_together(std::span<CompiledGroup* const>(&self, 1));
    }
}

void CompiledGroup::compile_together(std::span<CompiledGroup* const> groups) {
    std::vector<const Graph*> graphs;
    for (const CompiledGroup* g : groups) graphs.push_back(&g->graph_);
    std::shared_ptr<const NativeCode> code = NativeCode::compile(graphs);
    if (!code) return;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        groups[i]->code_ = code;
        groups[i]->entry_ = code->entry(i);
    }
}

CompiledGroup::CompiledGroup(CompiledGroup&& other) noexcept { *this = std::move(other); }

CompiledGroup& CompiledGroup::operator=(CompiledGroup&& other) noexcept {
    graph_ = std::move(other.graph_);
    code_ = std::move(other.code_);
    entry_ = std::exchange(other.entry_, nullptr);
    for (int i = 0; i < 2; ++i) {
        lane_code_[i] = std::move(other.lane_code_[i]);
        lanes_tried_[i] = std::exchange(other.lanes_tried_[i], false);
        lane_entry_[i].store(other.lane_entry_[i].exchange(nullptr, std::memory_order_relaxed),
                             std::memory_order_relaxed);
    }
    return *this;
}

namespace {

// What tests chose: a width (0: the processor's) and whether lanes get
// machine code.
std::atomic<int> g_forced_width{0};
std::atomic<bool> g_lane_machine_code{true};

// Lane code is compiled rarely (once per model and width), by whichever
// batch gets there first: one lock for all groups is enough.
std::mutex& lane_compile_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

int CompiledGroup::lane_width() {
    const int forced = g_forced_width.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    static const int detected = NativeCode::has_avx2() ? 4 : 2;
    return detected;
}

void CompiledGroup::choose_lanes_for_testing(int width, bool machine_code) {
    g_forced_width.store(width, std::memory_order_relaxed);
    g_lane_machine_code.store(machine_code, std::memory_order_relaxed);
}

void CompiledGroup::compile_lanes_together(std::span<const CompiledGroup* const> groups, int width) {
    if (width != 2 && width != 4) return;
    if (!g_lane_machine_code.load(std::memory_order_relaxed)) return;
    const int i = lane_index(width);
    const std::lock_guard<std::mutex> lock(lane_compile_lock());
    std::vector<const CompiledGroup*> todo;
    std::vector<const Graph*> graphs;
    for (const CompiledGroup* g : groups) {
        if (g->lanes_tried_[i]) continue;
        g->lanes_tried_[i] = true;
        if (g->entry_ == nullptr) continue;
        todo.push_back(g);
        graphs.push_back(&g->graph_);
    }
    if (todo.empty()) return;
    std::shared_ptr<const NativeCode> code = NativeCode::compile(graphs, width);
    if (!code) return;
    for (std::size_t k = 0; k < todo.size(); ++k) {
        todo[k]->lane_code_[i] = code;
        todo[k]->lane_entry_[i].store(code->lane_entry(k), std::memory_order_release);
    }
}

}  // namespace velmo

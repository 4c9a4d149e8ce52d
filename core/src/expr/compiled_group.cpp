/*
 * Builds the executable form of expression graphs and manages the machine code they share.
 * compile_together produces the scalar code for several groups, while compile_lanes_together adds
 * code for two or four runs at once, on request and from any thread. Each group holds a shared
 * reference to the mapping it uses, so the code lives as long as some group needs it. A null entry
 * means that the interpreter runs the graph.
 */
#include "expr/compiled_group.hpp"

#include <atomic>
#include <memory>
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
    // Without code the groups keep their null entries and run in the interpreter.
    if (!code) return;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        groups[i]->code_ = code;
        // Entries are numbered in the order of the graphs, which is the order of the groups.
        groups[i]->entry_ = code->entry(i);
    }
}

// The default member initialisers have already set lanes_ to null, so the assignment finds nothing
// to delete.
CompiledGroup::CompiledGroup(CompiledGroup&& other) noexcept { *this = std::move(other); }

CompiledGroup& CompiledGroup::operator=(CompiledGroup&& other) noexcept {
    graph_ = std::move(other.graph_);
    code_ = std::move(other.code_);
    entry_ = std::exchange(other.entry_, nullptr);
    for (int i = 0; i < 2; ++i) {
        // The inner exchange takes the pointer and leaves null in other; the outer one installs it
        // here and returns the old pointer for deletion. Each LaneCode thus keeps exactly one
        // owner.
        delete lanes_[i].exchange(other.lanes_[i].exchange(nullptr, std::memory_order_acq_rel),
                                  std::memory_order_acq_rel);
    }
    return *this;
}

CompiledGroup::~CompiledGroup() {
    for (std::atomic<const LaneCode*>& lane : lanes_) delete lane.load(std::memory_order_acquire);
}

void CompiledGroup::offer_lanes(int index, LaneCode lane) const {
    auto mine = std::make_unique<const LaneCode>(std::move(lane));
    const LaneCode* expected = nullptr;
    // Succeeds only while the slot is null. A thread that loses the race keeps ownership in mine,
    // which frees its copy, and the published pointer is not replaced under a reader.
    if (lanes_[index].compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
        mine.release();
    }
}

namespace {

// What tests chose: a width (0: the processor's) and whether lanes get
// machine code.
std::atomic<int> g_forced_width{0};
std::atomic<bool> g_lane_machine_code{true};

}  // namespace

int CompiledGroup::lane_width() {
    const int forced = g_forced_width.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    // The processor is asked once; the forced width is read at every call, so a test can change it
    // later.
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
    std::vector<const CompiledGroup*> todo;
    std::vector<const Graph*> graphs;
    for (const CompiledGroup* g : groups) {
        if (g->lanes_[i].load(std::memory_order_acquire) != nullptr) continue;
        if (g->entry_ == nullptr) {
            // An empty LaneCode records that this group was asked for, so later calls skip it.
            g->offer_lanes(i, LaneCode{});
            continue;
        }
        todo.push_back(g);
        graphs.push_back(&g->graph_);
    }
    if (todo.empty()) return;
    const std::shared_ptr<const NativeCode> code = NativeCode::compile(graphs, width);
    for (std::size_t k = 0; k < todo.size(); ++k) {
        todo[k]->offer_lanes(i, code ? LaneCode{code, code->lane_entry(k)} : LaneCode{});
    }
}

}  // namespace velmo

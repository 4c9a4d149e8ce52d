/*
 * Looks a key up in a lock-free linked list and, on a miss, builds the code first and then
 * publishes it at the head by compare-and-swap.
 */
#include "model/derived_code.hpp"

#include <memory>
#include <utility>

namespace velmo {

DerivedCode::~DerivedCode() {
    const Node* node = head_.load(std::memory_order_acquire);
    while (node != nullptr) delete std::exchange(node, node->next);
}

// Searches from `from` up to but excluding `until`, which must be reachable from it; null searches
// to the end.
const DerivedCode::Node* DerivedCode::find(const Node* from, const Node* until, std::uint64_t key) {
    for (const Node* node = from; node != until; node = node->next) {
        if (node->key == key) return node;
    }
    return nullptr;
}

const CompiledGroup& DerivedCode::get(std::uint64_t key, const std::function<CompiledGroup()>& make) const {
    const Node* head = head_.load(std::memory_order_acquire);
    if (const Node* found = find(head, nullptr, key)) return found->code;
    auto mine = std::make_unique<Node>(Node{key, make(), head});
    // Another thread may have pushed meanwhile, perhaps this very key: look
    // in what came since before each new try.
    while (!head_.compare_exchange_weak(mine->next, mine.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        // The failed exchange stored the current head in mine->next, so only nodes ahead of the
        // old head are unsearched; after a spurious failure that range is empty.
        if (const Node* found = find(mine->next, head, key)) return found->code;
        head = mine->next;
    }
    return mine.release()->code;
}

}  // namespace velmo

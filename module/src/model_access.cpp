#include "model_access.hpp"

#include <mutex>
#include <vector>

#include "common/platform.hpp"
#include "model_object.hpp"

namespace velmo::py {
namespace {

struct Held {
    ModelObject* obj;
    bool exclusive;
};

// Objects are tracked and untracked under the GIL, but a fork may come from a
// thread without it; the lock keeps the list whole across any fork.
std::mutex live_lock;
ModelObject* live_head = nullptr;
// Unordered: a release removes any equal record. Nesting is shallow (a call
// inside a conversion inside a call), so a search costs next to nothing.
thread_local std::vector<Held> held_here;

void before_fork() { live_lock.lock(); }
void after_fork_in_parent() { live_lock.unlock(); }

void after_fork_in_child() {
    live_lock.unlock();
    for (ModelObject* o = live_head; o != nullptr; o = o->next_live) o->access.store(0);
    for (const Held& h : held_here) {
        if (h.exclusive) {
            h.obj->access.store(-1);
        } else {
            h.obj->access.fetch_add(1);
        }
    }
}

void install_fork_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        velmo::platform::at_fork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
}

}  // namespace

void remember_held(ModelObject& obj, bool exclusive) { held_here.push_back({&obj, exclusive}); }

void forget_held(ModelObject& obj, bool exclusive) noexcept {
    // From the back: calls on a thread without greenlets end innermost first.
    for (auto it = held_here.rbegin(); it != held_here.rend(); ++it) {
        if (it->obj == &obj && it->exclusive == exclusive) {
            *it = held_here.back();
            held_here.pop_back();
            return;
        }
    }
}

void track_model(ModelObject& obj) {
    install_fork_handlers();
    std::lock_guard<std::mutex> lock(live_lock);
    obj.prev_live = nullptr;
    obj.next_live = live_head;
    if (live_head != nullptr) live_head->prev_live = &obj;
    live_head = &obj;
}

void untrack_model(ModelObject& obj) {
    std::lock_guard<std::mutex> lock(live_lock);
    if (obj.prev_live != nullptr) {
        obj.prev_live->next_live = obj.next_live;
    } else if (live_head == &obj) {
        live_head = obj.next_live;
    }
    if (obj.next_live != nullptr) obj.next_live->prev_live = obj.prev_live;
    obj.prev_live = obj.next_live = nullptr;
}

}  // namespace velmo::py

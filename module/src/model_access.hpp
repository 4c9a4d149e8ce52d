#pragma once
// What a forked child needs to free every Model: the list of live objects and,
// per thread, the accesses that thread holds.
//
// A child process starts with only the thread that forked. Calls that other
// threads of the parent were running (a simulate without the GIL, say) do not
// exist in the child, yet their shared access would stay counted in the copied
// objects forever and refuse every params assignment there. After a fork the
// child therefore sets every object free and counts again only what its one
// thread holds: the calls it was inside when it forked, which still return
// and release in the child.

#include <cstdint>

namespace velmo::py {

struct ModelObject;

// One access held by the current thread; lives inside the access guard.
struct HeldAccess {
    ModelObject* obj = nullptr;
    bool exclusive = false;
    HeldAccess* outer = nullptr;  // the access this thread took before
};

// Guards are released in the reverse order of taking (they are scoped), so
// the current thread's accesses form a stack.
void remember_held(HeldAccess& held, ModelObject& obj, bool exclusive);
void forget_held(HeldAccess& held);

// Every constructed object is tracked from construction to deallocation.
void track_model(ModelObject& obj);
void untrack_model(ModelObject& obj);

}  // namespace velmo::py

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
//
// A thread's accesses do not end in the reverse order of taking. Greenlets
// (gevent, eventlet) switch between calls on one thread: a call suspended in
// one greenlet may end after, or long before, a call another greenlet began
// later, or never resume at all. The record of a thread's accesses is
// therefore a multiset on the heap, owned by the thread, and never points
// into a call's stack frame: a suspended greenlet's stack is copied away and
// its addresses reused, and a finished greenlet's stack is gone.

namespace velmo::py {

struct ModelObject;

// Records an access of the current thread. Call before counting it in the
// object: it may throw std::bad_alloc, and then nothing is held.
void remember_held(ModelObject& obj, bool exclusive);
// Drops one record equal to (obj, exclusive), whichever was taken last.
void forget_held(ModelObject& obj, bool exclusive) noexcept;

// Every constructed object is tracked from construction to deallocation.
void track_model(ModelObject& obj);
void untrack_model(ModelObject& obj);

}  // namespace velmo::py

#pragma once
// The unwind of a thread that is being ended (pthread_exit, pthread_cancel).
//
// With the GNU C++ runtime such a thread leaves by unwinding its stack with an
// exception of its own type. A catch (...) may see it but must rethrow it:
// swallowing it aborts the process, and so does letting it leave a noexcept
// function. Code that catches everything therefore catches this first and
// rethrows it, after settling whatever of its own may not be left behind.
//
// CPython ends a daemon thread this way when it takes the interpreter lock
// back after the interpreter began to finalise, so any call that releases the
// lock, or runs Python code, may see it on its way out.

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace velmo {

#if defined(__GLIBCXX__)
using ThreadExit = abi::__forced_unwind;
#else
// Elsewhere a thread does not end by unwinding: nothing ever throws this.
struct ThreadExit {};
#endif

}  // namespace velmo

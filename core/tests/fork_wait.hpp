#pragma once
// Waiting for a forked child in tests, with a limit so a hang fails the test
// instead of stalling the suite.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace velmo::testing {

// Waits for a child for up to 30 s; kills it and reports a hang otherwise.
// Returns the exit status, or -1 for a hang, -2 for another end.
inline int wait_for_child(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        if (r < 0) return -2;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;  // hung
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace velmo::testing

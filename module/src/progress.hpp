#pragma once
// Progress reports of a long simulation or batch.
//
// The engine only counts (grid intervals of one run, or ended runs of a
// batch) into an atomic counter; the calling thread, whose watcher takes the
// GIL back now and then anyway (signal_watch.hpp), turns the count into a
// call of the user's callable, a tqdm bar or a line of text, at most about
// ten times a second, and once more at the end with done == total. A
// reporter that raises stops the engine as Ctrl-C does, and its exception
// becomes the call's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "pyref.hpp"
#include "python.hpp"

namespace velmo::py {

class Progress {
public:
    // From the `progress` argument (null when not given): nothing for None
    // or False; a tqdm bar, or a text bar on stderr where tqdm is missing,
    // for True; any other callable is called as callable(done, total).
    // Anything else raises TypeError. `unit` names what is counted. With
    // the GIL held.
    static bool from_argument(PyObject* argument, std::uint64_t total, const char* unit,
                              std::optional<Progress>& out);

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    Progress(Progress&&) = delete;
    ~Progress();

    // What the engine counts into.
    std::atomic<std::uint64_t>& counter() { return done_; }

    // With the GIL held: reports the count when a report is due. False when
    // the reporter raised; its exception is then set.
    bool report_if_due();
    // With the GIL held, after the work is complete: the final report,
    // done == total. False when the reporter raised.
    bool finish();

    enum class Style : std::uint8_t { Callable, Tqdm, Text };
    Progress(Style style, Ref target, std::uint64_t total);

private:

    bool report(std::uint64_t done);
    bool report_text(std::uint64_t done);
    void close();

    Style style_;
    Ref target_;  // the callable, or the tqdm bar
    std::uint64_t total_;
    std::uint64_t reported_ = 0;  // what the bar shows
    bool closed_ = false;
    std::atomic<std::uint64_t> done_{0};
    std::chrono::steady_clock::time_point last_;
};

}  // namespace velmo::py

/*
 * Turns a running count into Python-side progress output, in one of three styles picked once when
 * the object is made. from_argument maps the argument to a style and builds the object in place;
 * after that report_if_due passes on throttled intermediate counts and finish the last one, both
 * through report, which branches on the style. target_ differs by style: the user's callable, the
 * tqdm bar, or the unit name as a Python string.
 */
#include "progress.hpp"

#include <string>
#include <utility>

namespace velmo::py {
namespace {

using Clock = std::chrono::steady_clock;

// About ten reports a second: enough to look alive, few enough that a
// report's cost (the GIL, a Python call, a redrawn bar) stays unnoticed.
constexpr std::chrono::milliseconds kReportPeriod(100);
constexpr std::size_t kTextBarWidth = 30;

// Tested by identity, not truth value, so 0 is not taken for False and ends in the TypeError of
// from_argument.
bool is_false_or_none(PyObject* argument) { return argument == Py_None || argument == Py_False; }

// tqdm.tqdm(total=total, unit=unit), or null without an exception where tqdm
// is not installed.
Ref tqdm_bar(std::uint64_t total, const char* unit) {
    Ref module(PyImport_ImportModule("tqdm"));
    if (!module) {
        // Only an ImportError is cleared and leads to the text bar; any other failure stays set,
        // which is how from_argument tells the two null results apart.
        if (PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
        return Ref();
    }
    Ref factory(PyObject_GetAttrString(module.get(), "tqdm"));
    if (!factory) return Ref();
    Ref args(PyTuple_New(0));
    Ref kwargs(Py_BuildValue("{s:K,s:s}", "total", static_cast<unsigned long long>(total), "unit",
                             unit));
    if (!args || !kwargs) return Ref();
    return Ref(PyObject_Call(factory.get(), args.get(), kwargs.get()));
}

// Writes text to sys.stderr and flushes it; nothing where there is no stderr.
bool write_stderr(const std::string& text) {
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (err == nullptr || err == Py_None) return true;
    Ref written(PyObject_CallMethod(err, "write", "s", text.c_str()));
    if (!written) return false;
    Ref flushed(PyObject_CallMethod(err, "flush", nullptr));
    return static_cast<bool>(flushed);
}

}  // namespace

bool Progress::from_argument(PyObject* argument, std::uint64_t total, const char* unit,
                             std::optional<Progress>& out) {
    if (argument == nullptr || is_false_or_none(argument)) return true;
    if (argument == Py_True) {
        Ref bar = tqdm_bar(total, unit);
        if (PyErr_Occurred()) return false;
        if (bar) {
            out.emplace(Style::Tqdm, std::move(bar), total);
        } else {
            out.emplace(Style::Text, Ref(PyUnicode_FromString(unit)), total);
            if (!out->target_) return false;
        }
        return true;
    }
    if (!PyCallable_Check(argument)) {
        Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(argument)),
                                             "__qualname__"));
        if (!type_name) return false;
        PyErr_Format(PyExc_TypeError,
                     "argument 'progress': expected a callable, True or None, got '%U'",
                     type_name.get());
        return false;
    }
    out.emplace(Style::Callable, Ref::borrow(argument), total);
    return true;
}

// Starting last_ at the present delays the first report by a full period, so work shorter than 100
// ms shows only the final one.
Progress::Progress(Style style, Ref target, std::uint64_t total)
    : style_(style), target_(std::move(target)), total_(total), last_(Clock::now()) {}

Progress::~Progress() {
    // A bar left open by a failed call is closed without losing the failure.
    if (closed_ || style_ == Style::Callable) return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Python calls need a clear error indicator, so a pending exception is set aside while close()
    // runs and put back afterwards.
    PyErr_Fetch(&type, &value, &traceback);
    close();
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

bool Progress::report_if_due() {
    const Clock::time_point now = Clock::now();
    if (now - last_ < kReportPeriod) return true;
    last_ = now;
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    // done == total is finish()'s alone, so that it comes exactly once.
    if (done >= total_) return true;
    return report(done);
}

bool Progress::finish() {
    const bool ok = report(total_);
    if (style_ != Style::Callable) {
        close();
        // The newline ends the line that was redrawn in place. After a failed report it is
        // skipped, so that no further Python call runs over the exception.
        if (style_ == Style::Text && ok) return write_stderr("\n");
    }
    return ok;
}

bool Progress::report(std::uint64_t done) {
    switch (style_) {
        case Style::Callable: {
            Ref r(PyObject_CallFunction(target_.get(), "KK", static_cast<unsigned long long>(done),
                                        static_cast<unsigned long long>(total_)));
            return static_cast<bool>(r);
        }
        case Style::Tqdm: {
            // update takes an increment, not a position: with 300 shown and 450 done it is sent
            // 150. An unchanged count makes no call.
            if (done <= reported_) return true;
            Ref r(PyObject_CallMethod(target_.get(), "update", "K",
                                      static_cast<unsigned long long>(done - reported_)));
            reported_ = done;
            return static_cast<bool>(r);
        }
        case Style::Text:
            return report_text(done);
    }
    return true;
}

// "\r[#########.....................] 300/1000 runs", redrawn in place.
bool Progress::report_text(std::uint64_t done) {
    // For 300 of 1000, 300 * 30 / 1000 gives 9 filled cells and 21 dots. A total of 0 would divide
    // by zero and is drawn as full. Neither caller of report passes a count above total_, which
    // keeps the subtraction below from wrapping.
    const std::size_t filled =
        total_ == 0 ? kTextBarWidth : static_cast<std::size_t>(done * kTextBarWidth / total_);
    Py_ssize_t unit_len = 0;
    const char* unit = PyUnicode_AsUTF8AndSize(target_.get(), &unit_len);
    if (unit == nullptr) return false;
    std::string line = "\r[";
    line.append(filled, '#');
    line.append(kTextBarWidth - filled, '.');
    line += "] " + std::to_string(done) + "/" + std::to_string(total_) + " ";
    line.append(unit, static_cast<std::size_t>(unit_len));
    line += 's';
    reported_ = done;
    return write_stderr(line);
}

void Progress::close() {
    if (closed_) return;
    // Set before the call, so that the destructor does not close the bar again after finish().
    closed_ = true;
    if (style_ == Style::Tqdm) {
        Ref r(PyObject_CallMethod(target_.get(), "close", nullptr));
        if (!r) PyErr_Clear();
    }
}

}  // namespace velmo::py

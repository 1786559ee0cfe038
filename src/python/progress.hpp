#pragma once
// A call's progress bar (show_progress=True): the count that its native work advances, and the
// Python thread (termsift._progress) that draws it with tqdm meanwhile.

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>

namespace termsift::python {

namespace py = pybind11;

class ProgressBar {
public:
    // With the interpreter lock; draws nothing when `show` is false (ImportError naming the
    // extra when tqdm is missing). `what` and `unit` label the bar.
    ProgressBar(bool show, std::size_t total, const char* what, const char* unit);
    // With the interpreter lock: the final count drawn and the thread joined.
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Where the native work counts what it has done; null when no bar is drawn, so that the
    // work counts nothing.
    std::atomic<std::size_t>* counter() { return follower_ ? &done_ : nullptr; }

private:
    std::atomic<std::size_t> done_{0};
    py::object follower_;
};

}  // namespace termsift::python

#include "python/progress.hpp"

namespace termsift::python {

ProgressBar::ProgressBar(bool show, std::size_t total, const char* what, const char* unit) {
    if (!show) return;
    // The bar's thread reads the count through this function, for as long as the bar lives.
    const py::cpp_function read([this] { return done_.load(std::memory_order_relaxed); });
    follower_ = py::module_::import("termsift._progress").attr("Follower")(read, total, what, unit);
}

ProgressBar::~ProgressBar() {
    if (!follower_) return;
    // A bar that cannot be closed must not hide the call's own result or error: its error is
    // reported as unraisable, and anything that reporting throws is dropped.
    try {
        try {
            follower_.attr("close")();
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("closing a termsift progress bar");
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
}

}  // namespace termsift::python

/*
 * Compares an estimated number of bytes with what the platform layer reports as available and
 * raises MemoryError when it is larger; nothing is reserved, so a later allocation can still fail.
 */
#include "python/available_memory.hpp"

#include <pybind11/pybind11.h>

#include <cstdio>
#include <optional>

#include "platform/system.hpp"

namespace termsift::python {

namespace {

std::string gib(double bytes) {
    char text[32];
    // Three significant digits: 1610612736 bytes read "1.5 GiB".
    std::snprintf(text, sizeof text, "%.3g GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
}

}  // namespace

void require_memory(double bytes, const std::string& what, const std::string& hint) {
    const std::optional<std::size_t> available = platform::available_memory();
    // An unknown amount lets the request through, as does an exact fit.
    if (!available || bytes <= static_cast<double>(*available)) return;
    const std::string message = what + " needs at least " + gib(bytes) + ", more than the " +
                                gib(static_cast<double>(*available)) + " of memory available" +
                                (hint.empty() ? "" : "; " + hint);
    // The Python error must be set first: error_already_set picks up the pending one.
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw pybind11::error_already_set();
}

}  // namespace termsift::python

#include "search/parallel.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/system.hpp"

namespace termsift {

namespace {

// The value of TERMSIFT_NUM_THREADS when it is a positive integer, else 0.
std::size_t thread_cap() {
    const char* text = std::getenv("TERMSIFT_NUM_THREADS");
    if (!text || !*text) return 0;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0) return 0;
    return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t available_threads() {
    const std::size_t cpus = std::max<std::size_t>(1, platform::usable_cpus());
    const std::size_t cap = thread_cap();
    return cap ? std::min(cpus, cap) : cpus;
}

}  // namespace termsift

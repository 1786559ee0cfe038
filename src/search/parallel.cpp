#include "search/parallel.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdlib>

namespace termsift {

namespace {

std::size_t cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware ? hardware : 1;
}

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
    const std::size_t cpus = std::max<std::size_t>(1, cpus_allowed());
    const std::size_t cap = thread_cap();
    return cap ? std::min(cpus, cap) : cpus;
}

}  // namespace termsift

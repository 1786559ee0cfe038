/*
 * Derives a batch's thread limit from the usable processors and an environment cap, and holds the
 * helper count shared process-wide.
 */
#include "search/parallel.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/system.hpp"

namespace termsift {

namespace {

constexpr const char* thread_variable = "TERMSIFT_NUM_THREADS";

// `text` as a positive integer, else 0.
std::size_t positive_integer(const char* text) {
    char* end = nullptr;
    // strtoll leaves errno alone on success, so a stale error would reject a valid number.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // The number must end the text: "8" gives 8, "8x" and "-2" give 0.
    if (errno != 0 || end == text || *end != '\0' || value <= 0) return 0;
    return static_cast<std::size_t>(value);
}

// The value of TERMSIFT_NUM_THREADS when it is a positive integer, else 0.
std::size_t thread_cap() {
    const char* text = std::getenv(thread_variable);
    return text && *text ? positive_integer(text) : 0;
}

}  // namespace

std::optional<std::string> ignored_thread_setting() {
    const char* text = std::getenv(thread_variable);
    if (!text || !*text || positive_integer(text) != 0) return std::nullopt;
    return std::string(text);
}

HelperBudget& helper_budget() {
    static HelperBudget budget;
    return budget;
}

std::size_t available_threads() {
    const std::size_t cpus = std::max<std::size_t>(1, platform::usable_cpus());
    const std::size_t cap = thread_cap();
    // With 8 processors, a cap of 2 gives 2 and one of 16 still gives 8.
    return cap ? std::min(cpus, cap) : cpus;
}

}  // namespace termsift

#pragma once
// Running the items of a batch (the queries of a query batch) on several threads: started for
// the call, joined before it returns, the calling thread working among them.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/interruption.hpp"

namespace termsift {

// The threads a batch may use: one per CPU the process may run on (its affinity), capped by
// the environment variable TERMSIFT_NUM_THREADS when it holds a positive integer (read at each
// call; 1 keeps every batch on the calling thread).
std::size_t available_threads();
// The text of TERMSIFT_NUM_THREADS when it is set but is not a positive integer, which
// available_threads() then ignores; nullopt otherwise.
std::optional<std::string> ignored_thread_setting();

// The helper threads that the batches of the whole process run at once, so that callers on
// several threads of their own do not each start one thread per processor: a batch that wants
// `wanted` helpers gets what is left of `wanted` (its own cap) beside those other batches hold.
class HelperBudget {
public:
    std::size_t take(std::size_t wanted) {
        std::size_t in_use = in_use_.load(std::memory_order_relaxed);
        for (;;) {
            const std::size_t granted = in_use < wanted ? wanted - in_use : 0;
            if (granted == 0) return 0;
            if (in_use_.compare_exchange_weak(in_use, in_use + granted, std::memory_order_relaxed)) return granted;
        }
    }
    void give_back(std::size_t helpers) { in_use_.fetch_sub(helpers, std::memory_order_relaxed); }
    // In a fork's child: the helpers counted belong to the parent's batches, which the child
    // does not run and which never give them back here.
    void forget_after_fork() { in_use_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> in_use_{0};
};

// The one budget of the process (helper threads are the process's processors, shared by all).
HelperBudget& helper_budget();

// Helpers taken from the process's budget for a scope.
class HelperGrant {
public:
    explicit HelperGrant(std::size_t wanted) : granted_(wanted ? helper_budget().take(wanted) : 0) {}
    ~HelperGrant() {
        if (granted_) helper_budget().give_back(granted_);
    }
    HelperGrant(const HelperGrant&) = delete;
    HelperGrant& operator=(const HelperGrant&) = delete;
    std::size_t count() const { return granted_; }

private:
    std::size_t granted_;
};

// Calls task(worker, item) once for every item in [0, count), on up to `threads` threads (the
// helpers beyond the calling thread as the process's HelperBudget allows);
// `worker` (below `threads`) tells a thread's own working space apart, and worker 0 is the
// calling thread. Items are handed out in ascending order, one at a time. Only the calling
// thread polls `interruption`, after each of its items; once it throws, or a task throws, the
// other threads stop after their current item, all are joined, and the first exception is
// rethrown on the calling thread.
template <class Task>
void parallel_for(std::size_t count, std::size_t threads, const Interruption& interruption, Task&& task) {
    threads = std::max<std::size_t>(1, std::min(threads, count));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto work = [&](std::size_t worker) {
        try {
            for (;;) {
                if (stop.load(std::memory_order_relaxed)) return;
                const std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
                if (item >= count) return;
                task(worker, item);
                if (worker == 0) interruption.check();
            }
        } catch (...) {
            const std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
    };
    const HelperGrant grant(threads - 1);
    const std::size_t granted = grant.count();
    if (granted == 0) {
        work(0);
    } else {
        std::vector<std::jthread> helpers;
        helpers.reserve(granted);
        try {
            for (std::size_t w = 1; w <= granted; ++w) helpers.emplace_back(work, w);
        } catch (...) {  // NOLINT(bugprone-empty-catch)
            // Could not start every thread: the ones started and the calling thread do the work.
        }
        work(0);
        helpers.clear();  // joins
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace termsift

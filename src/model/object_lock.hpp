#pragma once
// A model object's readers-writer lock: any number of threads query and read it at once; a build,
// a re-weighting, a write or a load has it alone. Waits poll the caller's Interruption, and a
// thread that asks again for a lock it holds is refused (Busy) instead of waiting on itself.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "index/interruption.hpp"

namespace termsift {

// A thread asked for an object it is already using in a way that cannot wait for itself: a
// write while it reads or writes, or a read while it writes (from a finaliser, say).
struct Busy : std::runtime_error {
    Busy() : std::runtime_error("termsift object is busy in this thread") {}
};

class ObjectLock {
public:
    enum class Mode { read, write };

    // Takes the lock in `mode`, waiting while another thread writes (or, for a write, reads), and
    // for a new reader also while a writer waits, so that a stream of queries cannot keep a
    // rebuild out. A thread that already reads may read again at once. Polls `interruption`
    // while it waits; throws Interrupted (taking nothing) or Busy.
    void lock(Mode mode, const Interruption& interruption);
    // The same without waiting: false when it would have to wait.
    bool try_lock(Mode mode);
    void unlock(Mode mode);
    // Whether the calling thread holds the lock for reading.
    bool reading_here();

private:
    bool may_take(Mode mode, std::thread::id self) const;
    void take(Mode mode, std::thread::id self);
    void refuse_reentry(Mode mode, std::thread::id self) const;
    std::vector<std::pair<std::thread::id, std::size_t>>::iterator reader(std::thread::id id);
    std::vector<std::pair<std::thread::id, std::size_t>>::const_iterator reader(std::thread::id id) const;

    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::pair<std::thread::id, std::size_t>> readers_;  // each reading thread, how often
    std::thread::id writer_;                                        // the writing thread, if any
    std::size_t writers_waiting_ = 0;
};

// The lock held for a scope.
class ObjectAccess {
public:
    ObjectAccess(ObjectLock& lock, ObjectLock::Mode mode, const Interruption& interruption)
        : lock_(&lock), mode_(mode) {
        lock.lock(mode, interruption);
    }
    // Adopts a lock already taken in `mode`.
    ObjectAccess(ObjectLock& lock, ObjectLock::Mode mode, std::adopt_lock_t) : lock_(&lock), mode_(mode) {}
    ObjectAccess(ObjectAccess&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), mode_(other.mode_) {}
    ObjectAccess& operator=(ObjectAccess&&) = delete;
    ObjectAccess(const ObjectAccess&) = delete;
    ObjectAccess& operator=(const ObjectAccess&) = delete;
    ~ObjectAccess() { release(); }

    ObjectLock::Mode mode() const { return mode_; }
    void release() {
        if (lock_) std::exchange(lock_, nullptr)->unlock(mode_);
    }

private:
    ObjectLock* lock_;
    ObjectLock::Mode mode_;
};

}  // namespace termsift

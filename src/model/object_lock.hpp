#pragma once
// A model object's readers-writer lock: any number of threads query and read it at once; a build,
// a re-weighting, a write or a load has it alone. Waits poll the caller's Interruption, and a
// thread that asks again for a lock it holds is refused (Busy) instead of waiting on itself. A
// registry of the locks frees them in the child of a fork().

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/interruption.hpp"

namespace termsift {

// A thread asked for an object it is already using in a way that cannot wait for itself: a
// write while it reads or writes, or a read while it writes (from a finaliser, say).
struct Busy : std::runtime_error {
    Busy() : std::runtime_error("termsift object is busy in this thread") {}
};

class LockRegistry;

class ObjectLock {
public:
    enum class Mode { read, write };

    ObjectLock();
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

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

    // Puts the lock in `registry`, which frees it in a fork's child, until the lock is destroyed.
    void enrol(std::shared_ptr<LockRegistry> registry);

private:
    friend class LockRegistry;
    using Readers = std::vector<std::pair<std::thread::id, std::size_t>>;
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        Readers readers;         // each reading thread, how often
        std::thread::id writer;  // the writing thread, if any
        std::size_t writers_waiting = 0;
    };

    bool may_take(Mode mode, std::thread::id self) const;
    void take(Mode mode, std::thread::id self);
    void refuse_reentry(Mode mode, std::thread::id self) const;
    Readers::iterator reader(std::thread::id id);
    Readers::const_iterator reader(std::thread::id id) const;
    // In a fork's child, where only the forking thread lives: frees the lock of every other
    // thread's hold and wait.
    void free_after_fork();

    std::unique_ptr<State> state_;
    std::shared_ptr<LockRegistry> registry_;
};

// The locks of the live objects of one owner (the Python module) that a fork's child frees: the
// threads that held or awaited them in the parent do not exist in the child, which would wait
// for them for ever. Its three steps go around fork() as pthread_atfork's do.
class LockRegistry {
public:
    void add(ObjectLock& lock);
    void remove(ObjectLock& lock);
    // In the forking thread just before fork(): holds the registry, so that no lock comes or goes
    // meanwhile and the child's copy of it is whole.
    void before_fork();
    // After fork() (or its failure), in the parent: lets the registry go.
    void after_fork_in_parent();
    // After fork(), in the child: frees every lock, then lets the registry go.
    void after_fork_in_child();

private:
    std::mutex mutex_;
    std::unordered_set<ObjectLock*> locks_;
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

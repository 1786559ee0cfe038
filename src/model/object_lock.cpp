#include "model/object_lock.hpp"

#include <algorithm>
#include <chrono>

namespace termsift {

namespace {

// How often a wait for the lock polls for an interruption: often enough that Ctrl-C is felt
// within tens of milliseconds.
constexpr std::chrono::milliseconds poll_interval{10};

}  // namespace

ObjectLock::ObjectLock() : state_(std::make_unique<State>()) {}

ObjectLock::~ObjectLock() {
    if (registry_) registry_->remove(*this);
}

void ObjectLock::enrol(std::shared_ptr<LockRegistry> registry) {
    if (registry_) registry_->remove(*this);
    registry_ = std::move(registry);
    if (registry_) registry_->add(*this);
}

auto ObjectLock::reader(std::thread::id id) -> Readers::iterator {
    return std::find_if(state_->readers.begin(), state_->readers.end(),
                        [&](const auto& entry) { return entry.first == id; });
}

auto ObjectLock::reader(std::thread::id id) const -> Readers::const_iterator {
    return std::find_if(state_->readers.cbegin(), state_->readers.cend(),
                        [&](const auto& entry) { return entry.first == id; });
}

void ObjectLock::refuse_reentry(Mode mode, std::thread::id self) const {
    const bool reading = reader(self) != state_->readers.end();
    if (state_->writer == self || (mode == Mode::write && reading)) throw Busy();
}

bool ObjectLock::may_take(Mode mode, std::thread::id self) const {
    const State& state = *state_;
    if (mode == Mode::write) return state.writer == std::thread::id() && state.readers.empty();
    if (reader(self) != state.readers.end()) return true;  // reading again: waiting would wait on itself
    return state.writer == std::thread::id() && state.writers_waiting == 0;
}

void ObjectLock::take(Mode mode, std::thread::id self) {
    if (mode == Mode::write) {
        state_->writer = self;
    } else if (const auto entry = reader(self); entry != state_->readers.end()) {
        ++entry->second;
    } else {
        state_->readers.emplace_back(self, 1);
    }
}

bool ObjectLock::reading_here() {
    const std::lock_guard guard(state_->mutex);
    return reader(std::this_thread::get_id()) != state_->readers.end();
}

bool ObjectLock::try_lock(Mode mode) {
    const std::thread::id self = std::this_thread::get_id();
    const std::lock_guard guard(state_->mutex);
    refuse_reentry(mode, self);
    if (!may_take(mode, self)) return false;
    take(mode, self);
    return true;
}

void ObjectLock::lock(Mode mode, const Interruption& interruption) {
    const std::thread::id self = std::this_thread::get_id();
    State& state = *state_;
    std::unique_lock guard(state.mutex);
    refuse_reentry(mode, self);
    if (mode == Mode::write) ++state.writers_waiting;
    try {
        while (!may_take(mode, self)) {
            state.released.wait_for(guard, poll_interval);
            if (may_take(mode, self)) break;
            guard.unlock();
            interruption.check();
            guard.lock();
        }
    } catch (...) {
        if (!guard.owns_lock()) guard.lock();
        if (mode == Mode::write) --state.writers_waiting;
        guard.unlock();
        state.released.notify_all();  // readers held back by this writer may go on
        throw;
    }
    if (mode == Mode::write) --state.writers_waiting;
    take(mode, self);
}

void ObjectLock::unlock(Mode mode) {
    {
        const std::lock_guard guard(state_->mutex);
        if (mode == Mode::write) {
            state_->writer = std::thread::id();
        } else if (const auto entry = reader(std::this_thread::get_id()); entry != state_->readers.end()) {
            if (--entry->second == 0) state_->readers.erase(entry);
        }
    }
    state_->released.notify_all();
}

void ObjectLock::free_after_fork() {
    // The old state is left as it is, never destroyed: its mutex may be held and its condition
    // variable may count waiters, by threads that are not in this process, and destroying a
    // condition variable waits for its waiters to leave.
    // NOLINTNEXTLINE(bugprone-unused-return-value): abandoned on purpose, as said above
    static_cast<void>(state_.release());
    state_ = std::make_unique<State>();
}

void LockRegistry::add(ObjectLock& lock) {
    const std::lock_guard guard(mutex_);
    locks_.insert(&lock);
}

void LockRegistry::remove(ObjectLock& lock) {
    const std::lock_guard guard(mutex_);
    locks_.erase(&lock);
}

void LockRegistry::before_fork() { mutex_.lock(); }

void LockRegistry::after_fork_in_parent() { mutex_.unlock(); }

void LockRegistry::after_fork_in_child() {
    for (ObjectLock* lock : locks_) lock->free_after_fork();
    mutex_.unlock();
}

}  // namespace termsift

#include "model/object_lock.hpp"

#include <algorithm>
#include <chrono>

namespace termsift {

namespace {

// How often a wait for the lock polls for an interruption: often enough that Ctrl-C is felt
// within tens of milliseconds.
constexpr std::chrono::milliseconds poll_interval{10};

}  // namespace

auto ObjectLock::reader(std::thread::id id) -> std::vector<std::pair<std::thread::id, std::size_t>>::iterator {
    return std::find_if(readers_.begin(), readers_.end(), [&](const auto& entry) { return entry.first == id; });
}

auto ObjectLock::reader(std::thread::id id) const
    -> std::vector<std::pair<std::thread::id, std::size_t>>::const_iterator {
    return std::find_if(readers_.begin(), readers_.end(), [&](const auto& entry) { return entry.first == id; });
}

void ObjectLock::refuse_reentry(Mode mode, std::thread::id self) const {
    const bool reading = reader(self) != readers_.end();
    if (writer_ == self || (mode == Mode::write && reading)) throw Busy();
}

bool ObjectLock::may_take(Mode mode, std::thread::id self) const {
    if (mode == Mode::write) return writer_ == std::thread::id() && readers_.empty();
    if (reader(self) != readers_.end()) return true;  // reading again: waiting would wait on itself
    return writer_ == std::thread::id() && writers_waiting_ == 0;
}

void ObjectLock::take(Mode mode, std::thread::id self) {
    if (mode == Mode::write) {
        writer_ = self;
    } else if (const auto entry = reader(self); entry != readers_.end()) {
        ++entry->second;
    } else {
        readers_.emplace_back(self, 1);
    }
}

bool ObjectLock::reading_here() {
    const std::lock_guard guard(mutex_);
    return reader(std::this_thread::get_id()) != readers_.end();
}

bool ObjectLock::try_lock(Mode mode) {
    const std::thread::id self = std::this_thread::get_id();
    const std::lock_guard guard(mutex_);
    refuse_reentry(mode, self);
    if (!may_take(mode, self)) return false;
    take(mode, self);
    return true;
}

void ObjectLock::lock(Mode mode, const Interruption& interruption) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock guard(mutex_);
    refuse_reentry(mode, self);
    if (mode == Mode::write) ++writers_waiting_;
    try {
        while (!may_take(mode, self)) {
            released_.wait_for(guard, poll_interval);
            if (may_take(mode, self)) break;
            guard.unlock();
            interruption.check();
            guard.lock();
        }
    } catch (...) {
        if (!guard.owns_lock()) guard.lock();
        if (mode == Mode::write) --writers_waiting_;
        guard.unlock();
        released_.notify_all();  // readers held back by this writer may go on
        throw;
    }
    if (mode == Mode::write) --writers_waiting_;
    take(mode, self);
}

void ObjectLock::unlock(Mode mode) {
    {
        const std::lock_guard guard(mutex_);
        if (mode == Mode::write) {
            writer_ = std::thread::id();
        } else if (const auto entry = reader(std::this_thread::get_id()); entry != readers_.end()) {
            if (--entry->second == 0) readers_.erase(entry);
        }
    }
    released_.notify_all();
}

}  // namespace termsift

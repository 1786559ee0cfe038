#pragma once
// A value built on first use and kept, safe to ask for from several threads at once: a thread
// that finds it missing builds it, the first build to finish is installed, and every thread then
// reads that one. Copies share the built value. Reading a built value is one atomic load.

#include <atomic>
#include <memory>
#include <optional>

namespace termsift {

template <class T>
class Lazy {
public:
    Lazy() = default;
    Lazy(const Lazy& other) { adopt(other); }
    Lazy& operator=(const Lazy& other) {
        if (this != &other) adopt(other);
        return *this;
    }

    // The value, built by `build` (which returns a std::optional<T>) if no thread has built it
    // yet; null when the build gave none.
    template <class Build>
    const T* get(Build&& build) const {
        const std::optional<T>* ready = ready_.load(std::memory_order_acquire);
        if (!ready) ready = install(std::make_shared<const std::optional<T>>(build()));
        return ready->has_value() ? &**ready : nullptr;
    }

private:
    using Box = std::shared_ptr<const std::optional<T>>;

    const std::optional<T>* install(const Box& built) const {
        Box expected;
        if (!owner_.compare_exchange_strong(expected, built)) return expected.get();  // another build won
        ready_.store(built.get(), std::memory_order_release);
        return built.get();
    }
    void adopt(const Lazy& other) {
        const Box value = other.owner_.load();
        owner_.store(value);
        ready_.store(value.get(), std::memory_order_release);
    }

    mutable std::atomic<Box> owner_;
    mutable std::atomic<const std::optional<T>*> ready_{nullptr};  // owner_'s value, once built
};

}  // namespace termsift

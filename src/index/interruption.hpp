#pragma once
// Lets a long operation stop early when its caller asks (Ctrl-C in an interactive session): the
// operation polls at points where it holds nothing half-done and unwinds with Interrupted, having
// changed nothing its caller can see.

#include <cstddef>
#include <exception>

namespace termsift {

struct Interrupted : std::exception {
    const char* what() const noexcept override { return "the operation was interrupted"; }
};

// How often loops over documents or terms poll for an interruption.
inline constexpr std::size_t poll_period = 1 << 14;

class Interruption {
public:
    // Whether the caller has asked to stop; cheap, as it is called often.
    using Poll = bool (*)();

    Interruption() = default;
    explicit Interruption(Poll poll) : poll_(poll) {}

    // Throws Interrupted if the caller has asked to stop.
    void check() const {
        if (poll_ && poll_()) throw Interrupted();
    }
    // check() on every `period`-th step (period a power of two), for loops over documents or terms.
    void check_every(std::size_t step, std::size_t period) const {
        if ((step & (period - 1)) == 0) check();
    }

    // check() once `period` units of work have been done since the last check, for loops whose
    // steps differ in cost; `done` carries the count from step to step.
    void check_after(std::size_t work, std::size_t& done, std::size_t period) const {
        done += work;
        if (done < period) return;
        done = 0;
        check();
    }

private:
    Poll poll_ = nullptr;
};

}  // namespace termsift

#pragma once
// Ctrl-C and threads at the boundary: every call runs its native work with the object's lock
// taken (any number of readers, or one writer), never waits for that lock while it holds the
// interpreter lock, and lets the interpreter lock go for long native work; an interrupted
// operation (which has changed nothing) hands the signal to Python's handler once it has unwound.

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "index/interruption.hpp"
#include "model/Base.hpp"
#include "python/forks.hpp"
#include "python/gil.hpp"
#include "python/sigint.hpp"

namespace termsift::python {

namespace py = pybind11;

// Runs a native operation that polls for Ctrl-C. An interrupted operation has changed nothing;
// Python's handler runs, and if it returns instead of raising, the operation runs again from the
// start. interruptible() first makes sure that the Ctrl-C flag is watched (see watch_sigint);
// retry_interrupted() leaves that to longer calls, for property reads and writes that a system
// call each would slow.
template <class Operation>
decltype(auto) retry_interrupted(Operation&& operation) {
    for (;;) {
        try {
            return operation();
        } catch (const Interrupted&) {
            run_signal_handlers();
        }
    }
}

template <class Operation>
decltype(auto) interruptible(Operation&& operation) {
    watch_sigint();
    return retry_interrupted(std::forward<Operation>(operation));
}

// The object's lock in `mode`: at once when it is free, else waited for with the interpreter
// lock let go (a thread holding the object's lock may be waiting for the interpreter lock), the
// wait polling for Ctrl-C. Returns with the interpreter lock held again.
inline ObjectAccess lock_object(const Base& model, ObjectLock::Mode mode) {
    ObjectLock& lock = model.object_lock();
    if (lock.try_lock(mode)) return {lock, mode, std::adopt_lock};
    const ReleasedGil released;
    return {lock, mode, model.interruption()};
}

// Runs `work` without the interpreter lock: native work that touches no Python object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    const ReleasedGil released;
    return work();
}

// Runs `work` (with the interpreter lock) while the object is locked in `mode`; `Watched`
// says whether the call makes sure first that Ctrl-C is watched (see interruptible).
template <bool Watched = true, class Work>
decltype(auto) locked(const Base& model, ObjectLock::Mode mode, Work&& work) {
    const auto run = [&]() -> decltype(auto) {
        const ObjectAccess access = lock_object(model, mode);
        return work();
    };
    if constexpr (Watched) {
        return interruptible(run);
    } else {
        return retry_interrupted(run);
    }
}
template <class Work>
decltype(auto) reading(const Base& model, Work&& work) {
    return locked(model, ObjectLock::Mode::read, std::forward<Work>(work));
}
template <class Work>
decltype(auto) writing(Base& model, Work&& work) {
    return locked(model, ObjectLock::Mode::write, std::forward<Work>(work));
}

// Native work on a locked object, without the interpreter lock: builds, re-weighting, loads.
template <class Work>
decltype(auto) native_writing(Base& model, Work&& work) {
    return writing(model, [&]() -> decltype(auto) { return without_gil(work); });
}

// Runs a query batch: the object locked for reading, `ready` run with the interpreter lock
// (checks of the room its results need), then `query` without it; and where the batch turns out
// to write (BatchWrites, having changed nothing), all of it again with the object locked for
// writing.
template <class Ready, class Query>
decltype(auto) querying(Base& model, Ready&& ready, Query&& query) {
    return interruptible([&]() -> decltype(auto) {
        const auto run = [&](ObjectLock::Mode mode) -> decltype(auto) {
            const ObjectAccess access = lock_object(model, mode);
            ready();
            return without_gil(query);
        };
        try {
            return run(ObjectLock::Mode::read);
        } catch (const BatchWrites&) {
            return run(ObjectLock::Mode::write);
        }
    });
}

// Within a locked read of what a mapped index checks on first use: the check, which polls for
// Ctrl-C, without the interpreter lock.
inline void await_checks(const Base& model, Area area) {
    without_gil([&] { model.require_checked(area); });
}

// A new model that polls for Ctrl-C, its lock freed in a fork's child.
template <class Model>
std::unique_ptr<Model> new_model() {
    auto model = std::make_unique<Model>();
    model->set_interruption(Interruption(sigint_pending));
    enrol_object_lock(*model);
    return model;
}

}  // namespace termsift::python

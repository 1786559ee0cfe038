/*
 * Keeps object locks informed of fork() through one shared registry, published as a module
 * attribute and called by Python's fork hooks. register_fork_hooks must run before
 * enrol_object_lock, which finds the registry through that attribute.
 */
#include "python/forks.hpp"

#include <memory>

#include "model/object_lock.hpp"
#include "python/sigint.hpp"
#include "search/parallel.hpp"

namespace termsift::python {

namespace {

using Registry = std::shared_ptr<LockRegistry>;

// Where new objects find the registry: an attribute of the compiled module.
constexpr const char* module_name = "termsift._core";
constexpr const char* registry_attribute = "_object_locks";

// fork() carries only the calling thread into the child, though the copied memory still reflects
// the parent's other threads.
void after_fork_in_child(LockRegistry& registry) {
    registry.after_fork_in_child();
    helper_budget().forget_after_fork();
    watch_sigint_after_fork();
}

}  // namespace

void register_fork_hooks(py::module_& m) {
    const auto registry = std::make_shared<LockRegistry>();
    auto kept = std::make_unique<Registry>(registry);
    // Until release() below, `kept` still owns the pointer, so a throw while the capsule is made
    // frees it.
    const py::capsule capsule(kept.get(),
                              [](void* held) { const std::unique_ptr<Registry> owned(static_cast<Registry*>(held)); });
    // NOLINTNEXTLINE(bugprone-unused-return-value): the capsule owns it now
    static_cast<void>(kept.release());
    m.attr(registry_attribute) = capsule;
    const py::module_ os = py::module_::import("os");
    // The attribute is already set, so enrolling works without hooks too.
    if (!py::hasattr(os, "register_at_fork")) return;  // no fork() on this system
    // Python cannot unregister these, so each hook shares ownership of the registry.
    os.attr("register_at_fork")(
        py::arg("before") = py::cpp_function([registry] { registry->before_fork(); }),
        py::arg("after_in_parent") = py::cpp_function([registry] { registry->after_fork_in_parent(); }),
        py::arg("after_in_child") = py::cpp_function([registry] { after_fork_in_child(*registry); }));
}

void enrol_object_lock(const Base& model) {
    const py::object held = py::module_::import(module_name).attr(registry_attribute);
    model.object_lock().enrol(*static_cast<Registry*>(held.cast<py::capsule>().get_pointer()));
}

}  // namespace termsift::python

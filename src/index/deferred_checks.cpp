/*
 * Keeps the sections whose verification was put off and runs each one's checksum and checks when
 * it is first required, remembering the outcome. A section must be deferred before checks are
 * added to it, since add() uses the entry it looks up without testing for null. Only the require
 * functions take the lock, so registration must be over before threads share the object.
 */
#include "index/deferred_checks.hpp"

#include <algorithm>
#include <utility>

namespace termsift {

DeferredChecks::DeferredChecks(std::shared_ptr<const SectionFileReader> file, std::string label)
    : file_(std::move(file)), label_(std::move(label)) {}

void DeferredChecks::defer(std::string_view section) {
    if (!find(section)) pending_.push_back({std::string(section), {}, false, {}});
}

bool DeferredChecks::deferred(std::string_view section) const { return find(section) != nullptr; }

void DeferredChecks::add(std::string_view section, Check check) { find(section)->checks.push_back(std::move(check)); }

DeferredChecks::Pending* DeferredChecks::find(std::string_view section) {
    const auto it =
        std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.section == section; });
    return it == pending_.end() ? nullptr : &*it;
}

const DeferredChecks::Pending* DeferredChecks::find(std::string_view section) const {
    return const_cast<DeferredChecks*>(this)->find(section);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

void DeferredChecks::require(std::string_view section, const Interruption& interruption) {
    const std::scoped_lock lock(mutex_);
    // A section that was never deferred has nothing to run and passes.
    if (Pending* pending = find(section)) run(*pending, interruption);
}

void DeferredChecks::require_all(const Interruption& interruption) {
    const std::scoped_lock lock(mutex_);
    // The first section that fails ends the loop by throwing; those after it stay pending.
    for (Pending& pending : pending_) run(pending, interruption);
}

void DeferredChecks::run(Pending& pending, const Interruption& interruption) {
    if (!pending.done) {
        try {
            (void)file_->section(pending.section);  // its checksum
            for (const Check& check : pending.checks) check(interruption);
        } catch (const BadFile& error) {
            pending.failure = label_ + ": " + error.what();
        }
        // Reached after success or a BadFile only. An interruption leaves by exception before this
        // line, so the checks are kept and start over next time.
        pending.done = true;
        pending.checks.clear();  // they hold views of the file
    }
    if (!pending.failure.empty()) throw BadFile(pending.failure);
}

}  // namespace termsift

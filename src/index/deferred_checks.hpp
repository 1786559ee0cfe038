#pragma once
// What a load that maps an index file leaves unchecked, so that it touches no more of the file
// than it must: the checksums of the largest sections and the checks of what they hold. Each
// section's run in full the first time something asks for that section, once.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "index/interruption.hpp"
#include "index/section_file.hpp"

namespace termsift {

class DeferredChecks {
public:
    using Check = std::function<void(const Interruption&)>;

    // `file` stays alive with the checks; `label` names it in refusals.
    DeferredChecks(std::shared_ptr<const SectionFileReader> file, std::string label);

    // Leaves `section`'s checksum to require().
    void defer(std::string_view section);
    bool deferred(std::string_view section) const;
    // Adds a check of what `section` (a deferred one) holds.
    void add(std::string_view section, Check check);

    // Runs `section`'s checksum and checks, unless they have run. A failure throws BadFile, at
    // this call and every later one; an interruption leaves them to run again.
    void require(std::string_view section, const Interruption& interruption);
    void require_all(const Interruption& interruption);

private:
    struct Pending {
        std::string section;
        std::vector<Check> checks;
        bool done = false;
        std::string failure;
    };
    Pending* find(std::string_view section);
    const Pending* find(std::string_view section) const;
    void run(Pending& pending, const Interruption& interruption);

    std::shared_ptr<const SectionFileReader> file_;
    std::string label_;
    std::mutex mutex_;
    std::vector<Pending> pending_;
};

}  // namespace termsift

#include "platform/system.hpp"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace termsift::platform {

namespace {

std::size_t hardware_cpus() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware ? hardware : 1;
}

}  // namespace

#if defined(__linux__)

namespace {

using Bytes = std::optional<std::size_t>;

Bytes least(Bytes a, Bytes b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// MemAvailable of /proc/meminfo: what the kernel could give without swapping.
Bytes system_available() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::size_t kib = 0;
    std::string unit;
    while (meminfo >> name >> kib >> unit) {
        if (name == "MemAvailable:") return kib * 1024;
    }
    return std::nullopt;
}

// A number from a cgroup file; nullopt for "max" or a file that is not there.
Bytes cgroup_value(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max") return std::nullopt;
    try {
        return static_cast<std::size_t>(std::stoull(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The room left under the limit of cgroup `group` (a path such as "/a/b") and of every cgroup
// above it, in the hierarchy mounted at `root`.
Bytes room_in_hierarchy(const std::string& root, std::string group, const char* limit_file, const char* usage_file) {
    Bytes room;
    for (;;) {
        const std::string dir = root + (group == "/" ? std::string() : group);
        const Bytes limit = cgroup_value(dir + "/" + limit_file);
        if (limit) {
            const std::size_t used = cgroup_value(dir + "/" + usage_file).value_or(0);
            room = least(room, *limit > used ? *limit - used : 0);
        }
        const std::size_t slash = group.rfind('/');
        if (group == "/" || slash == std::string::npos) return room;
        group = slash == 0 ? "/" : group.substr(0, slash);
    }
}

// The room under the process's memory cgroups: cgroup v2 (the "0::" line of /proc/self/cgroup)
// and the memory controller of cgroup v1, each where mounted at /sys/fs/cgroup.
Bytes cgroup_available() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    Bytes room;
    while (std::getline(self, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        // Appended rather than `"," + substr(...)`: GCC 12 at -O3 reports a false -Wrestrict
        // overlap inside `const char* + std::string&&` (GCC bug 105651).
        std::string controllers = ",";
        controllers.append(line, first + 1, second - first - 1);
        controllers += ',';
        const std::string group = line.substr(second + 1);
        if (line.rfind("0::", 0) == 0) {
            room = least(room, room_in_hierarchy("/sys/fs/cgroup", group, "memory.max", "memory.current"));
        } else if (controllers.find(",memory,") != std::string::npos) {
            room = least(room, room_in_hierarchy("/sys/fs/cgroup/memory", group, "memory.limit_in_bytes",
                                                 "memory.usage_in_bytes"));
        }
    }
    return room;
}

// RLIMIT_AS less the process's virtual size (the first field of /proc/self/statm, in pages).
Bytes address_space_available() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::size_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    if (!(statm >> pages)) return std::nullopt;
    const std::size_t size = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto cap = static_cast<std::size_t>(limit.rlim_cur);
    return cap > size ? cap - size : 0;
}

}  // namespace

std::optional<std::size_t> available_memory() {
    return least(least(system_available(), cgroup_available()), address_space_available());
}

std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return hardware_cpus();
}

#else

std::optional<std::size_t> available_memory() { return std::nullopt; }

std::size_t usable_cpus() { return hardware_cpus(); }

#endif

}  // namespace termsift::platform

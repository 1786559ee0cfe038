#pragma once
// What the operating system tells about the process's resources: the memory it could still take
// and the processors it may run on. Read from Linux's /proc and cgroup files where they exist;
// elsewhere the memory is unknown and the processors are what the C++ library reports.

#include <cstddef>
#include <optional>

namespace termsift::platform {

// The least of the memory the system has available (MemAvailable), the process's memory cgroup
// limits (v2 or v1) less their use, and its address-space limit (RLIMIT_AS) less its size, in
// bytes; nullopt where none of these is known. Each source is read where present.
std::optional<std::size_t> available_memory();

// The number of processors this process may run on (its affinity mask on Linux), at least 1.
std::size_t usable_cpus();

}  // namespace termsift::platform

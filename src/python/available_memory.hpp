#pragma once
// How much memory this process could still take, from every limit the system sets on it, and
// the refusal (MemoryError) of Python results or conversions that would need more.

#include <cstddef>
#include <optional>
#include <string>

namespace termsift::python {

// The least of the memory the system has available (MemAvailable), the process's memory cgroup
// limits (v2 or v1) less their use, and its address-space limit (RLIMIT_AS) less its size, in bytes;
// nullopt where none of these is known. Each source is read where present.
std::optional<std::size_t> available_memory();

// Raises MemoryError, naming `what`, the bytes needed and the bytes available (then `hint`, what
// to do instead), when `bytes` is more than the memory available (a double, since an estimate
// may pass what size_t holds).
void require_memory(double bytes, const std::string& what, const std::string& hint = {});

}  // namespace termsift::python

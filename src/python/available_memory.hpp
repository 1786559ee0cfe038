#pragma once
// The refusal (MemoryError) of Python results or conversions that would need more memory than
// the process could still take (platform::available_memory).

#include <cstddef>
#include <string>

namespace termsift::python {

// Raises MemoryError, naming `what`, the bytes needed and the bytes available (then `hint`, what
// to do instead), when `bytes` is more than the memory available (a double, since an estimate
// may pass what size_t holds).
void require_memory(double bytes, const std::string& what, const std::string& hint = {});

}  // namespace termsift::python

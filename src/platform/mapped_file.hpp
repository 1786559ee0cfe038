#pragma once
// A whole file's bytes, read-only, for as long as the object lives: mapped where the system can
// map files (so that processes reading the same file share one copy in the page cache), read
// into memory elsewhere or when mapping is not asked for.

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace termsift::platform {

// A path that could not be opened or read, or that names no regular file; the message names the
// path and the reason.
struct FileAccessError : std::runtime_error {
    using std::runtime_error::runtime_error;
    int error_number = 0;  // errno, where the system gave one
    // What stands at the path when it is neither a regular file nor a directory ("a FIFO"); empty
    // otherwise.
    std::string found;
};

class MappedFile {
public:
    // Opens `path` and maps it (`map`) or reads it whole. Refuses a path holding a NUL byte (which
    // the system would cut there), a directory (EISDIR) and anything else that is not a regular
    // file, without waiting on it (a FIFO with no writer).
    MappedFile(const std::string& path, bool map);
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    bool mapped() const { return mapping_ != nullptr; }

private:
    void release() noexcept;

    void* mapping_ = nullptr;              // the mapping, if mapped
    std::unique_ptr<std::byte[]> buffer_;  // the bytes, if read
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace termsift::platform

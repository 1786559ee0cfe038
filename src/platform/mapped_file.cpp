#include "platform/mapped_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define TERMSIFT_HAS_MMAP 1
#endif

namespace termsift::platform {

namespace {

[[noreturn]] void fail(const std::string& path, const char* what, int error_number) {
    FileAccessError error(path + ": " + what + ": " + std::strerror(error_number));
    error.error_number = error_number;
    throw error;
}

// The file's bytes, read straight into a buffer that nothing fills first.
std::unique_ptr<std::byte[]> read_whole(const std::string& path, std::size_t& size) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) fail(path, "cannot open", errno ? errno : ENOENT);
    size = static_cast<std::size_t>(in.tellg());
    auto bytes = std::make_unique_for_overwrite<std::byte[]>(size);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size))) {
        fail(path, "cannot read", errno ? errno : EIO);
    }
    return bytes;
}

}  // namespace

MappedFile::MappedFile(const std::string& path, bool map) {
#if defined(TERMSIFT_HAS_MMAP)
    if (map) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail(path, "cannot open", errno);
        struct stat status{};
        if (::fstat(fd, &status) != 0) {
            const int error_number = errno;
            ::close(fd);
            fail(path, "cannot read its size", error_number);
        }
        size_ = static_cast<std::size_t>(status.st_size);
        if (size_ > 0) {
            // The mapping outlives the descriptor; a later rename over the path leaves it intact.
            void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
            const int error_number = errno;
            ::close(fd);
            if (mapping == MAP_FAILED) fail(path, "cannot map", error_number);
            mapping_ = mapping;
            data_ = static_cast<const std::byte*>(mapping);
        } else {
            ::close(fd);
        }
        return;
    }
#else
    (void)map;
#endif
    buffer_ = read_whole(path, size_);
    data_ = buffer_.get();
}

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this == &other) return *this;
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    buffer_ = std::move(other.buffer_);
    data_ = mapping_ ? static_cast<const std::byte*>(mapping_) : buffer_.get();
    size_ = std::exchange(other.size_, 0);
    other.data_ = nullptr;
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
#if defined(TERMSIFT_HAS_MMAP)
    if (mapping_) ::munmap(mapping_, size_);
#endif
    mapping_ = nullptr;
}

}  // namespace termsift::platform

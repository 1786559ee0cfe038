/*
 * Gives a regular file's bytes as one read-only range, either mapped or copied into a heap buffer.
 * The constructor rejects a path holding a NUL, opens and checks the file, then maps or reads it;
 * a failure leaves as FileAccessError. With mmap, the checks are made on the open descriptor, so
 * the file checked is the file read. At most one of mapping_ and buffer_ holds the bytes and data_
 * points into it, so a move has to carry them over together with size_.
 */
#include "platform/mapped_file.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define TERMSIFT_HAS_MMAP 1
#else
#include <filesystem>
#include <fstream>
#endif

namespace termsift::platform {

namespace {

[[noreturn]] void fail(const std::string& path, const char* what, int error_number) {
    // errno arrives by value, so building the message cannot change it.
    FileAccessError error(path + ": " + what + ": " + std::strerror(error_number));
    error.error_number = error_number;
    throw error;
}

[[noreturn]] void refuse_found(const std::string& path, const char* found) {
    FileAccessError error(path + " is " + found + ", not a regular file");
    error.found = found;
    throw error;
}

// The system takes a path up to its first NUL: the rest would be dropped without a word.
void require_whole_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw FileAccessError("embedded null byte");
}

#if defined(TERMSIFT_HAS_MMAP)

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // The source is left at -1, which the destructor skips, so the descriptor is closed once. A
    // second close could hit another file that had been given the same number since.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Directories are dealt with by the caller, and open follows symbolic links, so neither has a case
// here.
const char* found_at(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

// Opened without waiting (an ordinary open of a FIFO waits for a writer) and checked to be a
// regular file before anything is read; `size` is its size then.
Descriptor open_regular(const std::string& path, std::size_t& size) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) fail(path, "cannot open", errno);
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0) fail(path, "cannot read its size", errno);
    // Opening a directory read-only succeeds, so it has to be caught here; EISDIR is the error a
    // read of it would give.
    if (S_ISDIR(status.st_mode)) fail(path, "cannot read", EISDIR);
    if (!S_ISREG(status.st_mode)) refuse_found(path, found_at(status.st_mode));
    size = static_cast<std::size_t>(status.st_size);
    return fd;
}

// The file's bytes, read straight into a buffer that nothing fills first. A file cut short
// meanwhile gives the bytes it still had (which a reader then refuses as truncated).
std::unique_ptr<std::byte[]> read_whole(const Descriptor& fd, const std::string& path, std::size_t& size) {
    // These bytes start uninitialised, so only the first `done` of them may be looked at; `size`
    // is lowered to that count at the end.
    auto bytes = std::make_unique_for_overwrite<std::byte[]>(size);
    std::size_t done = 0;
    // One read may return less than asked, so the loop goes on from `done`. With size 100, reads
    // of 60 and then 0 leave size 60; bytes added to the file since it was opened are not read.
    while (done < size) {
        const ssize_t got = ::read(fd.get(), bytes.get() + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(path, "cannot read", errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    size = done;
    return bytes;
}

#else

std::unique_ptr<std::byte[]> read_whole(const std::string& path, std::size_t& size) {
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    if (std::filesystem::is_directory(status)) fail(path, "cannot read", EISDIR);
    // With an error code set, the refusal is skipped and the open below reports the failure.
    if (!code && !std::filesystem::is_regular_file(status)) refuse_found(path, "no regular file");
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) fail(path, "cannot open", errno ? errno : ENOENT);
    // The stream was opened at its end (ios::ate), so its position is the file's size; the read
    // must first go back to 0.
    size = static_cast<std::size_t>(in.tellg());
    auto bytes = std::make_unique_for_overwrite<std::byte[]>(size);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size))) {
        fail(path, "cannot read", errno ? errno : EIO);
    }
    return bytes;
}

#endif

}  // namespace

MappedFile::MappedFile(const std::string& path, bool map) {
    require_whole_path(path);
#if defined(TERMSIFT_HAS_MMAP)
    const Descriptor fd = open_regular(path, size_);
    // mmap refuses a length of 0, so an empty file keeps a null data_ and mapped() stays false.
    if (map && size_ > 0) {
        // The mapping outlives the descriptor; a later rename over the path leaves it intact.
        void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
        // MAP_FAILED is not null, so it must be ruled out before mapping_ is set, which release()
        // tests against null.
        if (mapping == MAP_FAILED) fail(path, "cannot map", errno);
        mapping_ = mapping;
        data_ = static_cast<const std::byte*>(mapping);
    } else if (!map) {
        buffer_ = read_whole(fd, path, size_);
        data_ = buffer_.get();
    }
#else
    (void)map;
    buffer_ = read_whole(path, size_);
    data_ = buffer_.get();
#endif
}

// The member initialisers have already made this object empty, so the assignment finds nothing to
// release.
MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this == &other) return *this;
    // Must come before size_ is overwritten, because munmap needs the length of the old mapping.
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
    // Leaves data_ and size_ as they were: the caller either overwrites them or is the destructor.
    if (mapping_) ::munmap(mapping_, size_);
#endif
    mapping_ = nullptr;
}

}  // namespace termsift::platform

/*
 * Wraps a POSIX descriptor and turns each failed call into a filesystem_error carrying errno and
 * the path. The factories hand out a handle only once the open, and the checks where there are
 * any, have succeeded. read and write loop because the system may transfer less than it was asked
 * to.
 */
#include "files/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace amberglade::transport {

// `operation` completes the sentence begun by "Couldn't", so it is phrased like "open the file".
void throwFileError(const char* operation, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(std::string("Couldn't ") + operation, path,
                                            std::error_code(error, std::generic_category()));
}

FileHandle FileHandle::forReading(const std::filesystem::path& path) {
    FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!descriptor) throwFileError("open the file", path, errno);
    struct stat status {};
    // Checked on the open descriptor rather than the path, so the file examined is the one that
    // will be read.
    if (::fstat(descriptor.get(), &status) != 0) throwFileError("read the file's attributes", path, errno);
    if (!S_ISREG(status.st_mode)) {
        throwFileError("read the file", path, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    }
    return FileHandle(std::move(descriptor), path);
}

FileHandle FileHandle::createExclusively(int folderFd, const std::string& name, const std::filesystem::path& path) {
    // O_EXCL makes an existing name fail with EEXIST. The process's umask narrows the mode: 022
    // turns 0666 into 0644.
    FileDescriptor descriptor(
        ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (!descriptor) throwFileError("create the file", path, errno);
    return FileHandle(std::move(descriptor), path);
}

FileHandle FileHandle::reopenForAppending(int folderFd, const std::string& name, const std::filesystem::path& path,
                                          std::uint64_t expectedSize) {
    // Non-blocking, so a pipe planted under the name cannot stall the queue until the check below.
    FileDescriptor descriptor(
        ::openat(folderFd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!descriptor) throwFileError("open the file again", path, errno);
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) throwFileError("read the file's attributes", path, errno);
    // O_APPEND writes at the end, so the length has to equal the bytes received so far: after 4096
    // bytes, anything but a 4096-byte file is refused.
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != expectedSize) {
        throwFileError("continue the file", path, EINVAL);
    }
    return FileHandle(std::move(descriptor), path);
}

Bytes FileHandle::read(std::size_t most) {
    Bytes data(most);
    std::size_t filled = 0;
    // With 6 bytes left and `most` at 10, the first pass may read 6, the next reads 0 and ends the
    // loop, and the buffer shrinks to 6. A `most` of 0 gives empty data without a system call.
    while (filled < most) {
        const ssize_t count = ::read(descriptor_.get(), data.data() + filled, most - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail("read the file");
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    data.resize(filled);
    return data;
}

void FileHandle::write(ByteView data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t count = ::write(descriptor_.get(), data.data() + written, data.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail("write the file");
        }
        written += static_cast<std::size_t>(count);
    }
}

void FileHandle::close() {
    // An interrupted close is not reported, since on Linux the descriptor is already released by
    // then.
    if (descriptor_ && descriptor_.close() != 0 && errno != EINTR) fail("close the file");
}

// Reads errno itself, so call it directly after the failing call, before anything can overwrite
// it.
void FileHandle::fail(const char* operation) const { throwFileError(operation, path_, errno); }

}  // namespace amberglade::transport

#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace amberglade::transport {

// One open file of a transfer: read from when sending, appended to when receiving. Failures are
// thrown as std::filesystem::filesystem_error naming the file.
class FileHandle {
public:
    // Opens a local file for reading. Anything but a regular file is refused, and opening never
    // blocks, so a file swapped for a pipe cannot stall the queue that sends it.
    static FileHandle forReading(const std::filesystem::path& path);
    // Creates `name` in the folder open as `folderFd`, never through a symbolic link and never over
    // an existing file. `path` names it in errors.
    static FileHandle createExclusively(int folderFd, const std::string& name, const std::filesystem::path& path);
    // Opens the regular file `name` in the folder open as `folderFd` again, to append to it, never
    // through a symbolic link. A file whose length is not `expectedSize` was changed behind our
    // back and is refused rather than written at the wrong place.
    static FileHandle reopenForAppending(int folderFd, const std::string& name, const std::filesystem::path& path,
                                         std::uint64_t expectedSize);

    FileHandle(FileHandle&&) noexcept = default;
    FileHandle& operator=(FileHandle&&) noexcept = default;

    // Up to `most` bytes from the current position; fewer only at the end of the file.
    Bytes read(std::size_t most);
    // Appends all of `data`.
    void write(ByteView data);
    // Closes now, reporting a failure that only the close reveals. The handle is closed either way.
    void close();
    bool isOpen() const { return static_cast<bool>(descriptor_); }

private:
    FileHandle(FileDescriptor descriptor, std::filesystem::path path)
        : descriptor_(std::move(descriptor)), path_(std::move(path)) {}
    [[noreturn]] void fail(const char* operation) const;

    FileDescriptor descriptor_;
    std::filesystem::path path_;
};

// The failure of a file-system call, with its errno, naming the file it concerns.
[[noreturn]] void throwFileError(const char* operation, const std::filesystem::path& path, int error);

}  // namespace amberglade::transport

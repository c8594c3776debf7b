/*
 * Describes local files as an offer for a peer and measures the space a folder's volume has left.
 */
#include "amberglade/transport/FileTransfer.h"

#include "files/FileHandle.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace amberglade::transport {

FileOffer fileOffer(std::uint32_t transferID, const std::vector<std::filesystem::path>& files) {
    FileOffer offer;
    offer.transferID = transferID;
    offer.items.reserve(files.size());
    for (const auto& file : files) {
        // Follows symbolic links, so a link to a regular file can be offered. A missing file or
        // dangling link comes back as a status, not an exception, and becomes ENOENT below.
        const auto status = std::filesystem::status(file);
        if (!std::filesystem::is_regular_file(status)) {
            const int problem = !std::filesystem::exists(status)        ? ENOENT
                                : std::filesystem::is_directory(status) ? EISDIR
                                                                        : ENOTSUP;
            throwFileError("offer anything but a regular file", file, problem);
        }
        // Only the last path component is offered, never the folders above it.
        offer.items.push_back(FileOffer::Item{file.filename().string(), std::filesystem::file_size(file)});
    }
    return offer;
}

// Answers 0 when the volume cannot be queried, which a caller cannot tell from a full one.
std::uint64_t freeSpace(const std::filesystem::path& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) return 0;
    std::uint64_t bytes = 0;
    // 1000 free blocks of 4096 bytes give 4,096,000. A product too large for 64 bits becomes the
    // maximum instead of wrapping to a small number.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(volume.f_bavail), static_cast<std::uint64_t>(volume.f_frsize),
                               &bytes)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return bytes;
}

}  // namespace amberglade::transport

/*
 * Clears partial files out of a folder when they were last written longer ago than a given age. A
 * file goes only if its name has the exact form partialName writes, it is a regular file and it is
 * old enough. Whatever cannot be examined or deleted is skipped, so one bad entry does not end the
 * sweep.
 */
#include "amberglade/transport/FileReceiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <memory>

namespace amberglade::transport {
namespace {

constexpr std::string_view partialPrefix = ".amberglade-";

// A name exactly as partialName writes one, so no file of anyone else's naming ever matches.
bool isPartialName(std::string_view name) {
    if (!name.starts_with(partialPrefix)) return false;
    const std::string_view rest = name.substr(partialPrefix.size());
    std::uint64_t transferID = 0;
    std::uint64_t index = 0;
    const auto [idEnd, idError] = std::from_chars(rest.data(), rest.data() + rest.size(), transferID);
    // The end is tested before `*idEnd` is read, since the digits may run to the end of the name.
    if (idError != std::errc() || idEnd == rest.data() + rest.size() || *idEnd != '-') return false;
    const auto [indexEnd, indexError] = std::from_chars(idEnd + 1, rest.data() + rest.size(), index);
    if (indexError != std::errc() || transferID > std::numeric_limits<std::uint32_t>::max()) return false;
    // Rebuilding the name catches what parsing lets through: ".amberglade-07-0.part" parses as 7
    // and 0 but rebuilds with "7", so it does not match. A different ending fails the same way.
    return name == FileReceiver::partialName(static_cast<std::uint32_t>(transferID), index);
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

std::size_t FileReceiver::removeStalePartialFiles(const std::filesystem::path& folder,
                                                  std::chrono::seconds age) noexcept {
    const std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(folder.c_str()));
    if (!listing) return 0;
    // Examined and removed through the listing's own descriptor, so every name is resolved in the
    // folder that was listed.
    const int folderFd = ::dirfd(listing.get());
    const auto writtenBefore = std::chrono::system_clock::now() - age;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!isPartialName(entry->d_name)) continue;
        struct stat status {};
        if (::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode)) continue;
        const auto written = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
        // With an age of 3600 seconds at 12:00, a file written at 10:59 goes and one written at
        // 11:00 stays. The age has to exceed the longest pause in a running transfer, whose
        // partial files match too.
        if (written >= writtenBefore) continue;
        if (::unlinkat(folderFd, entry->d_name, 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace amberglade::transport

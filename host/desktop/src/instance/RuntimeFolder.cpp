#include "RuntimeFolder.h"

#include "amberglade/desktop/PrimaryInstance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace amberglade::desktop {
namespace {

constexpr const char* folderName = "amberglade";
constexpr mode_t privateFolderMode = 0700;

// Another user who could write here could take the host's place or answer for it.
void checkPrivate(int fd, const std::filesystem::path& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        throw InstanceError(fmt::format("Cannot inspect {}: {}", path.string(), std::strerror(errno)));
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        throw InstanceError(fmt::format("{} is not a folder private to this user", path.string()));
}

FileDescriptor openFolder(int parent, const char* name, int flags, const std::filesystem::path& path) {
    FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
    if (!fd) throw InstanceError(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)));
    checkPrivate(fd.get(), path);
    return fd;
}

}  // namespace

RuntimeFolder openRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        throw InstanceError("XDG_RUNTIME_DIR does not name a runtime folder for this user");
    const std::filesystem::path runtimePath(runtime);
    // The runtime folder may be reached through a link the session set up; the host's own folder
    // in it may not.
    const FileDescriptor runtimeFd = openFolder(AT_FDCWD, runtime, 0, runtimePath);

    if (::mkdirat(runtimeFd.get(), folderName, privateFolderMode) != 0 && errno != EEXIST) {
        throw InstanceError(
            fmt::format("Cannot create {}: {}", (runtimePath / folderName).string(), std::strerror(errno)));
    }
    RuntimeFolder folder{runtimePath / folderName, {}};
    folder.fd = openFolder(runtimeFd.get(), folderName, O_NOFOLLOW, folder.path);
    return folder;
}

}  // namespace amberglade::desktop

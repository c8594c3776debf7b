/*
 * Opens folders that only this user may enter and hands back their descriptors. The checks look at
 * the open descriptor, not the path, so the folder that was checked is the one the caller gets,
 * even if the path changes meanwhile. Failures end in PrivateFolderError. Only the overload with a
 * parent creates a missing folder, and given a `tightened` callback it closes one that is open to
 * others instead of refusing it.
 */
#include "amberglade/core/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace amberglade {
namespace {

constexpr mode_t privateMode = 0700;

[[noreturn]] void fail(const std::string& what) { throw PrivateFolderError(what); }

[[noreturn]] void failWithErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

struct stat statusOf(int fd, const std::filesystem::path& shown) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) failWithErrno("Couldn't check " + shown.string());
    if (!S_ISDIR(status.st_mode)) fail(shown.string() + " is not a folder");
    // Another user who could write here could read what we keep or leave things for us to trust.
    if (status.st_uid != ::geteuid()) fail(shown.string() + " belongs to another user");
    return status;
}

[[noreturn]] void failOpen(const std::filesystem::path& shown) {
    if (errno == ELOOP || errno == ENOTDIR) fail(shown.string() + " is not a folder (a link is not followed)");
    failWithErrno("Couldn't open " + shown.string());
}

// 0700 passes; 0750 leaves 050 under the mask and does not.
bool closedToOthers(const struct stat& status) { return (status.st_mode & 077) == 0; }

}  // namespace

FileDescriptor openPrivateFolder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) failOpen(folder);
    if (!closedToOthers(statusOf(fd.get(), folder))) fail(folder.string() + " is not private to this user");
    return fd;
}

FileDescriptor openPrivateFolder(int parent, const std::string& name, const std::filesystem::path& shown,
                                 const std::function<void(mode_t before)>& tightened) {
    // An existing folder is fine here, since it goes through the same checks below as a new one.
    if (::mkdirat(parent, name.c_str(), privateMode) != 0 && errno != EEXIST) {
        failWithErrno("Couldn't create " + shown.string());
    }
    FileDescriptor fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) failOpen(shown);
    const struct stat status = statusOf(fd.get(), shown);
    if (closedToOthers(status)) return fd;
    if (!tightened) fail(shown.string() + " is not private to this user");
    if (::fchmod(fd.get(), privateMode) != 0) failWithErrno("Couldn't make " + shown.string() + " private");
    // Called only once the change has succeeded, with the mode read before it, such as 0755.
    tightened(status.st_mode & 07777);
    return fd;
}

}  // namespace amberglade

/*
 * Creates, reopens, renames and removes files relative to one open folder descriptor. A received
 * file is written under a name of our own and then moved to the first candidate that unusedNumber
 * finds, with the rename itself having the last word on whether that name is free. path_ serves to
 * build error messages and the paths handed out, not to look files up.
 */
#include "files/SaveFolder.h"

#include "amberglade/transport/UnusedNumber.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace amberglade::transport {

SaveFolder::SaveFolder(std::filesystem::path folder) : path_(std::move(folder)) {
    std::filesystem::create_directories(path_);
    // O_DIRECTORY refuses anything but a folder. Later calls go through this descriptor, so they
    // stay in this folder even if its path is renamed.
    descriptor_ = FileDescriptor(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor_) throwFileError("open the folder", path_, errno);
}

FileHandle SaveFolder::createFile(const std::string& name) {
    // ENOENT is the usual case: nothing stale to remove. A folder of that name is not removed and
    // ends in the error.
    if (::unlinkat(descriptor_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        throwFileError("remove an old partial file", path_ / name, errno);
    }
    return FileHandle::createExclusively(descriptor_.get(), name, path_ / name);
}

FileHandle SaveFolder::reopenFile(const std::string& name, std::uint64_t size) {
    return FileHandle::reopenForAppending(descriptor_.get(), name, path_ / name, size);
}

std::string SaveFolder::moveToUnusedName(const std::string& from, const std::string& name) {
    for (;;) {
        // With "a.pdf" and "a 2.pdf" present, 1 and 2 are taken and 4 is free, then 3 turns out
        // free as well, so the file becomes "a 3.pdf".
        const std::uint64_t number =
            unusedNumber([&](std::uint64_t candidate) { return exists(candidateName(name, candidate)); });
        std::string candidate = candidateName(name, number);
        // Another process may take the name between the look-up and the move; then look again.
        if (renameWithoutReplacing(from, candidate)) return candidate;
    }
}

// Does not follow links, so a dangling one counts as taken. Any failure counts as free, and the
// rename then reports the real problem.
bool SaveFolder::exists(const std::string& name) const {
    struct stat status {};
    return ::fstatat(descriptor_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SaveFolder::renameWithoutReplacing(const std::string& from, const std::string& to) {
    const int folder = descriptor_.get();
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // False means the name was taken meanwhile and sends moveToUnusedName looking again; other
    // failures throw.
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throwFileError("move the file to its final name", path_ / to, errno);
    // A file system that cannot rename without replacing still refuses to link over an existing
    // name, which keeps the move just as safe.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        throwFileError("move the file to its final name", path_ / to, errno);
    }
    ::unlinkat(folder, from.c_str(), 0);
    return true;
}

void SaveFolder::remove(const std::string& name) noexcept { ::unlinkat(descriptor_.get(), name.c_str(), 0); }

std::string SaveFolder::candidateName(std::string_view name, std::uint64_t number) {
    if (number <= 1) return std::string(name);
    std::string_view stem = name;
    std::string_view extension;
    // Only the last dot splits: "archive.tar.gz" gives "archive.tar 2.gz". A leading or trailing
    // dot starts no extension, so ".profile" gives ".profile 2" and "notes." gives "notes. 2".
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    return std::string(stem) + " " + std::to_string(number) + std::string(extension);
}

}  // namespace amberglade::transport

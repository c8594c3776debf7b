#include "amberglade/desktop/UserFiles.h"

#include "amberglade/core/FileDescriptor.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace amberglade::desktop {
namespace {

[[noreturn]] void failWith(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            failWith(errno, "write");
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Removes the temporary file unless the rename took it.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& beside)
        : path_(beside.parent_path() / fmt::format(".{}.XXXXXX", beside.filename().string())) {
        fd_ = FileDescriptor(::mkostemp(path_.data(), O_CLOEXEC));
        if (!fd_) failWith(errno, "create a temporary file in " + beside.parent_path().string());
    }
    ~TemporaryFile() {
        if (!renamed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_.get(); }
    // Before the rename, so that an error the file system reports only at close stops it.
    void close() {
        if (fd_.close() != 0) failWith(errno, "close " + path_);
    }
    void renameTo(const std::filesystem::path& file) {
        if (::rename(path_.c_str(), file.c_str()) != 0) failWith(errno, "rename over " + file.string());
        renamed_ = true;
    }

private:
    std::string path_;
    FileDescriptor fd_;
    bool renamed_ = false;
};

}  // namespace

void createFolders(const std::filesystem::path& folder, mode_t mode) {
    std::filesystem::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (::mkdir(partial.c_str(), mode) == 0) continue;
        const int error = errno;
        struct stat status {};
        if (::stat(partial.c_str(), &status) != 0) failWith(error, "create " + partial.string());
        if (!S_ISDIR(status.st_mode)) failWith(ENOTDIR, "create " + partial.string());
    }
}

void replaceFile(const std::filesystem::path& file, std::string_view contents, mode_t mode) {
    TemporaryFile temporary(file);
    if (::fchmod(temporary.fd(), mode) != 0) failWith(errno, "set the mode of a temporary file");
    writeAll(temporary.fd(), contents);
    if (::fsync(temporary.fd()) != 0) failWith(errno, "fsync a temporary file");
    temporary.close();
    temporary.renameTo(file);
    // The rename lasts through a crash only once the folder's entry is on disk too.
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd || ::fsync(folderFd.get()) != 0) failWith(errno, "fsync " + folder.string());
}

}  // namespace amberglade::desktop

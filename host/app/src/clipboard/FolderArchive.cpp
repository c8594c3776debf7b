#include "clipboard/FolderArchive.h"

#include "amberglade/core/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace amberglade::app {
namespace {

namespace fs = std::filesystem;

// Unix mode bits in the high half of an entry's external attributes, as unzip and Python read them.
zip_uint32_t unixAttributes(mode_t mode) { return static_cast<zip_uint32_t>(mode) << 16; }

// A regular file read when libzip writes its entry, at zip_close: opening it only then keeps one
// descriptor open at a time however many files the folder holds.
class FileSource {
public:
    FileSource(fs::path path, const struct stat& status) : path_(std::move(path)), status_(status) {
        zip_error_init(&error_);
    }
    ~FileSource() { zip_error_fini(&error_); }

    static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto* source = static_cast<FileSource*>(state);
        switch (command) {
        case ZIP_SOURCE_OPEN: return source->open();
        case ZIP_SOURCE_READ: return source->read(data, length);
        case ZIP_SOURCE_CLOSE: source->fd_ = FileDescriptor(); return 0;
        case ZIP_SOURCE_STAT: return source->stat(data, length);
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error_, data, length);
        case ZIP_SOURCE_FREE: delete source; return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&source->error_, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }

private:
    zip_int64_t open() {
        // No following a link put in the file's place since the walk, and no waiting on a FIFO.
        fd_ = FileDescriptor(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd_) return fail(ZIP_ER_OPEN, errno);
        struct stat status {};
        if (::fstat(fd_.get(), &status) != 0) return fail(ZIP_ER_OPEN, errno);
        if (!S_ISREG(status.st_mode)) return fail(ZIP_ER_OPEN, EINVAL);
        return 0;
    }

    zip_int64_t read(void* data, zip_uint64_t length) {
        for (;;) {
            const ssize_t count = ::read(fd_.get(), data, length);
            if (count >= 0) return count;
            if (errno != EINTR) return fail(ZIP_ER_READ, errno);
        }
    }

    zip_int64_t stat(void* data, zip_uint64_t length) {
        if (length < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        // The size lets libzip choose ZIP64 for the entry before it writes it.
        stat->size = static_cast<zip_uint64_t>(status_.st_size);
        stat->mtime = status_.st_mtime;
        stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }

    zip_int64_t fail(int zipError, int systemError) {
        zip_error_set(&error_, zipError, systemError);
        return -1;
    }

    fs::path path_;
    struct stat status_;
    FileDescriptor fd_;
    zip_error_t error_;
};

class ArchiveWriter {
public:
    explicit ArchiveWriter(zip_t* archive) : archive_(archive) {}
    ~ArchiveWriter() {
        if (archive_) zip_discard(archive_);
    }
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    bool addFolder(const fs::path& path, const std::string& name, const struct stat& status) {
        const zip_int64_t index = zip_dir_add(archive_, name.c_str(), 0);
        if (index < 0) return false;
        if (!describe(index, status)) return false;
        std::error_code error;
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
            children.push_back(it->path());
        }
        if (error) return false;
        // A stable order, so that the same folder gives the same archive.
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            if (!add(child, name + "/" + child.filename().string())) return false;
        }
        return true;
    }

    // Writes the archive out, reading every file now; false when any of them fails.
    bool close() {
        if (zip_close(archive_) != 0) return false;
        archive_ = nullptr;
        return true;
    }

private:
    bool add(const fs::path& path, const std::string& name) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) return false;
        if (S_ISDIR(status.st_mode)) return addFolder(path, name, status);
        if (S_ISLNK(status.st_mode)) return addLink(path, name, status);
        if (S_ISREG(status.st_mode)) return addFile(path, name, status);
        // FIFOs, sockets and devices have no contents to send.
        return true;
    }

    bool addFile(const fs::path& path, const std::string& name, const struct stat& status) {
        zip_source_t* source = zip_source_function(archive_, &FileSource::callback, new FileSource(path, status));
        if (source == nullptr) return false;
        return addEntry(name, source, ZIP_CM_DEFLATE, status);
    }

    // The link's target is its contents, as Info-ZIP stores links.
    bool addLink(const fs::path& path, const std::string& name, const struct stat& status) {
        std::error_code error;
        const std::string target = fs::read_symlink(path, error).string();
        if (error) return false;
        auto* copy = static_cast<char*>(std::malloc(std::max<std::size_t>(target.size(), 1)));
        if (copy == nullptr) return false;
        std::copy(target.begin(), target.end(), copy);
        // libzip frees the copy with the source.
        zip_source_t* source = zip_source_buffer(archive_, copy, target.size(), 1);
        if (source == nullptr) {
            std::free(copy);
            return false;
        }
        return addEntry(name, source, ZIP_CM_STORE, status);
    }

    bool addEntry(const std::string& name, zip_source_t* source, zip_int32_t method, const struct stat& status) {
        const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, 0);
        if (index < 0) {
            zip_source_free(source);
            return false;
        }
        if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), method, 0) != 0) return false;
        return describe(index, status);
    }

    bool describe(zip_int64_t index, const struct stat& status) {
        const auto entry = static_cast<zip_uint64_t>(index);
        return zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX, unixAttributes(status.st_mode)) ==
                   0 &&
               zip_file_set_mtime(archive_, entry, status.st_mtime, 0) == 0;
    }

    zip_t* archive_;
};

}  // namespace

bool writeFolderArchive(const fs::path& folder, const std::string& name, const fs::path& archive) {
    // The folder itself may be reached through a link: the user chose it by that name.
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    int error = 0;
    zip_t* opened = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (opened == nullptr) return false;
    ArchiveWriter writer(opened);
    return writer.addFolder(folder, name, status) && writer.close();
}

}  // namespace amberglade::app

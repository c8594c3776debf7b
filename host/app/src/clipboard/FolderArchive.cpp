#include "clipboard/FolderArchive.h"

#include "amberglade/core/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace amberglade::app {
namespace {

namespace fs = std::filesystem;

// Unix mode bits in the high half of an entry's external attributes, as unzip and Python read them.
zip_uint32_t unixAttributes(mode_t mode) { return static_cast<zip_uint32_t>(mode) << 16; }

[[noreturn]] void fail(const std::string& what, const std::string& why) { throw ArchiveError(what + ": " + why); }

std::string zipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

std::string zipErrorText(zip_t* archive) { return zipErrorText(zip_get_error(archive)); }

// A regular file read when libzip writes its entry, at zip_close: opening it only then keeps one
// descriptor open at a time however many files the folder holds. A file that fails names its entry
// in `failedEntry`, which zip_close's own error does not.
class FileSource {
public:
    FileSource(fs::path path, std::string entry, const struct stat& status, std::string& failedEntry)
        : path_(std::move(path)), entry_(std::move(entry)), status_(status), failedEntry_(failedEntry) {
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
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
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
        if (failedEntry_.empty()) failedEntry_ = entry_;
        return -1;
    }

    fs::path path_;
    std::string entry_;
    struct stat status_;
    std::string& failedEntry_;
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

    void addFolder(const fs::path& path, const std::string& name, const struct stat& status) {
        const zip_int64_t index = zip_dir_add(archive_, name.c_str(), 0);
        if (index < 0) fail(name, zipErrorText(archive_));
        describe(index, name, status);
        std::error_code error;
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
            children.push_back(it->path());
        }
        if (error) fail(name, error.message());
        // A stable order, so that the same folder gives the same archive.
        std::sort(children.begin(), children.end());
        for (const auto& child : children) add(child, name + "/" + child.filename().string());
    }

    // Writes the archive out, reading every file now.
    void close() {
        if (zip_close(archive_) != 0) fail(failedEntry_.empty() ? "The archive" : failedEntry_, zipErrorText(archive_));
        archive_ = nullptr;
    }

    const std::vector<std::string>& leftOut() const { return leftOut_; }

private:
    void add(const fs::path& path, const std::string& name) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) fail(name, std::strerror(errno));
        if (S_ISDIR(status.st_mode)) return addFolder(path, name, status);
        if (S_ISLNK(status.st_mode)) return addLink(path, name, status);
        if (S_ISREG(status.st_mode)) return addFile(path, name, status);
        // FIFOs, sockets and devices have no contents to send; the user hears which stayed behind.
        leftOut_.push_back(name);
    }

    void addFile(const fs::path& path, const std::string& name, const struct stat& status) {
        auto state = std::make_unique<FileSource>(path, name, status, failedEntry_);
        zip_source_t* source = zip_source_function(archive_, &FileSource::callback, state.get());
        if (source == nullptr) fail(name, zipErrorText(archive_));
        // The source frees it from now on.
        static_cast<void>(state.release());
        addEntry(name, source, ZIP_CM_DEFLATE, status);
    }

    // The link's target is its contents, as Info-ZIP stores links.
    void addLink(const fs::path& path, const std::string& name, const struct stat& status) {
        std::error_code error;
        const std::string target = fs::read_symlink(path, error).string();
        if (error) fail(name, error.message());
        auto* copy = static_cast<char*>(std::malloc(std::max<std::size_t>(target.size(), 1)));
        if (copy == nullptr) fail(name, std::strerror(ENOMEM));
        std::copy(target.begin(), target.end(), copy);
        // libzip frees the copy with the source.
        zip_source_t* source = zip_source_buffer(archive_, copy, target.size(), 1);
        if (source == nullptr) {
            std::free(copy);
            fail(name, zipErrorText(archive_));
        }
        addEntry(name, source, ZIP_CM_STORE, status);
    }

    void addEntry(const std::string& name, zip_source_t* source, zip_int32_t method, const struct stat& status) {
        const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, 0);
        if (index < 0) {
            zip_source_free(source);
            fail(name, zipErrorText(archive_));
        }
        if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), method, 0) != 0) {
            fail(name, zipErrorText(archive_));
        }
        describe(index, name, status);
    }

    void describe(zip_int64_t index, const std::string& name, const struct stat& status) {
        const auto entry = static_cast<zip_uint64_t>(index);
        if (zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX, unixAttributes(status.st_mode)) != 0 ||
            zip_file_set_mtime(archive_, entry, status.st_mtime, 0) != 0) {
            fail(name, zipErrorText(archive_));
        }
    }

    zip_t* archive_;
    // The entry whose file failed while zip_close read it.
    std::string failedEntry_;
    std::vector<std::string> leftOut_;
};

}  // namespace

std::vector<std::string> writeFolderArchive(const fs::path& folder, const std::string& name, const fs::path& archive) {
    // The folder itself may be reached through a link: the user chose it by that name.
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) fail(name, std::strerror(errno));
    if (!S_ISDIR(status.st_mode)) fail(name, std::strerror(ENOTDIR));
    int code = 0;
    zip_t* opened = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (opened == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string text = zipErrorText(&error);
        zip_error_fini(&error);
        fail(archive.string(), text);
    }
    ArchiveWriter writer(opened);
    writer.addFolder(folder, name, status);
    writer.close();
    return writer.leftOut();
}

}  // namespace amberglade::app

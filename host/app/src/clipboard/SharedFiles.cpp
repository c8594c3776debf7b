#include "amberglade/app/SharedFiles.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/Uuid.h"
#include "amberglade/desktop/UserFiles.h"
#include "clipboard/FolderArchive.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace amberglade::app {
namespace {

namespace fs = std::filesystem;

constexpr mode_t privateFolderMode = 0700;
constexpr std::string_view copiedPrefix = "Copied ";

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    throw std::system_error(ENOENT, std::generic_category(), "no home folder for this user");
}

fs::path cacheHome() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') return cache;
    return homeFolder() / ".cache";
}

// Archives of the user's folders wait here for the Viewer: nobody else may read or swap them.
void checkPrivate(const fs::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), folder.string());
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        throw std::system_error(EPERM, std::generic_category(),
                                folder.string() + " is not a folder private to this user");
    }
}

}  // namespace

fs::path sharedFilesFolder() {
    const fs::path host = cacheHome() / "amberglade";
    const fs::path folder = host / "tmp";
    desktop::createFolders(folder, privateFolderMode);
    checkPrivate(host);
    checkPrivate(folder);
    return folder;
}

std::optional<fs::path> shareableURL(const fs::path& item) {
    std::error_code error;
    if (!fs::is_directory(item, error)) return item;
    // "Photos/" and "Photos/." name the folder Photos too.
    fs::path normal = item.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    const std::string name = normal.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    try {
        const fs::path copied = sharedFilesFolder() / (std::string(copiedPrefix) + Uuid::random().string());
        if (::mkdir(copied.c_str(), privateFolderMode) != 0) return std::nullopt;
        fs::path archive = copied / (name + ".zip");
        if (!writeFolderArchive(item, name, archive)) return std::nullopt;
        return archive;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void removeEarlierCopies() {
    fs::path folder;
    try {
        folder = sharedFilesFolder();
    } catch (const std::exception& error) {
        Log::input().error("Couldn't clear the copies of shared folders: {}", error.what());
        return;
    }
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with(copiedPrefix)) continue;
        std::error_code removeError;
        fs::remove_all(it->path(), removeError);
        if (removeError) Log::input().error("Couldn't remove {}: {}", it->path().string(), removeError.message());
    }
}

}  // namespace amberglade::app

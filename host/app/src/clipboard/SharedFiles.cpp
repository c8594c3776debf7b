#include "amberglade/app/SharedFiles.h"

#include "amberglade/core/FileDescriptor.h"
#include "amberglade/core/Log.h"
#include "amberglade/core/PrivateFolder.h"
#include "amberglade/core/Uuid.h"
#include "amberglade/desktop/UserFiles.h"
#include "clipboard/FolderArchive.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace amberglade::app {
namespace {

namespace fs = std::filesystem;

constexpr mode_t privateFolderMode = 0700;
constexpr std::string_view copiedPrefix = "Copied ";
// A folder full of FIFOs must not make the share window's text, or the reply board, endless.
constexpr std::size_t mostLeftOutNamed = 5;

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    throw PrivateFolderError("No home folder for this user");
}

fs::path cacheHome() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') return cache;
    return homeFolder() / ".cache";
}

// Archives of the user's folders wait here for the Viewer: nobody else may swap them, and nobody
// else may read them once they are there. A folder of ours that others could only look into is
// made private again rather than refused: refusing would turn every folder share away.
FileDescriptor openOwnFolder(int parent, const fs::path& folder) {
    return openPrivateFolder(parent, folder.filename().string(), folder, [&](mode_t before) {
        Log::input().info("Made {} private to this user (its mode was {:04o})", folder.string(), before);
    });
}

// The item's name as the user knows it: "Photos/" and "Photos/." name the folder Photos.
std::string nameOf(const fs::path& item) {
    fs::path normal = item.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    const std::string name = normal.filename().string();
    return name.empty() || name == "." || name == ".." ? item.string() : name;
}

[[noreturn]] void refuse(const std::string& what, const std::string& why) { throw ShareError(what + ": " + why); }

Shareable packFolder(const fs::path& item, const std::string& name) {
    const std::string failure = "Couldn't pack " + name;
    fs::path copied;
    try {
        copied = sharedFilesFolder() / (std::string(copiedPrefix) + Uuid::random().string());
    } catch (const PrivateFolderError& error) {
        refuse(failure, error.description);
    }
    if (::mkdir(copied.c_str(), privateFolderMode) != 0) refuse(failure, std::strerror(errno));
    Shareable packed{copied / (name + ".zip"), {}};
    try {
        packed.leftOut = writeFolderArchive(item, name, packed.path);
    } catch (const ArchiveError& error) {
        ::rmdir(copied.c_str());
        refuse(failure, error.description);
    }
    // The names say which folder they were in.
    if (!packed.leftOut.empty()) Log::connection().info("{}", leftOutText(packed.leftOut));
    return packed;
}

}  // namespace

fs::path sharedFilesFolder() {
    const fs::path cache = cacheHome();
    try {
        desktop::createFolders(cache, privateFolderMode);
    } catch (const std::system_error& error) {
        throw PrivateFolderError("Couldn't create " + cache.string() + ": " + error.code().message());
    }
    const FileDescriptor parent(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) throw PrivateFolderError("Couldn't open " + cache.string() + ": " + std::strerror(errno));
    const fs::path host = cache / "amberglade";
    fs::path folder = host / "tmp";
    const FileDescriptor hostFolder = openOwnFolder(parent.get(), host);
    openOwnFolder(hostFolder.get(), folder);
    return folder;
}

Shareable makeShareable(const fs::path& item) {
    const std::string name = nameOf(item);
    struct stat status {};
    if (::stat(item.c_str(), &status) != 0) refuse("Couldn't read " + name, std::strerror(errno));
    if (S_ISDIR(status.st_mode)) return packFolder(item, name);
    // A FIFO, socket or device has no contents to send, and an offer that holds one goes nowhere.
    if (!S_ISREG(status.st_mode)) refuse("Couldn't send " + name, "it is neither a file nor a folder");
    return {item, {}};
}

std::string leftOutText(const std::vector<std::string>& leftOut) {
    if (leftOut.empty()) return {};
    if (leftOut.size() == 1) return "Left out " + leftOut.front() + ": it is neither a file nor a folder";
    const std::size_t named = std::min(leftOut.size(), mostLeftOutNamed);
    std::string text = "Left out ";
    for (std::size_t index = 0; index < named; ++index) {
        if (index > 0) text += index + 1 == named && named == leftOut.size() ? " and " : ", ";
        text += leftOut[index];
    }
    if (named < leftOut.size()) text += " and " + std::to_string(leftOut.size() - named) + " more";
    return text + ": they are neither files nor folders";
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

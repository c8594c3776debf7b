#include "amberglade/core/RuntimeFolder.h"

#include "amberglade/core/PrivateFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace amberglade {
namespace {

constexpr const char* folderName = "amberglade";

// An environment variable that names a folder: set and absolute.
std::filesystem::path folderFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

// Everyone may write in the temporary folder: a folder of ours in it is checked like the one in the
// runtime folder, and one that someone else made first, or opened to others, is refused.
RuntimeFolder openFallbackFolder() {
    std::filesystem::path temporary = folderFromEnvironment("TMPDIR");
    if (temporary.empty()) temporary = "/tmp";
    const std::string name = std::string(folderName) + "-" + std::to_string(::geteuid());
    FileDescriptor parent(::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        throw PrivateFolderError("Couldn't open the temporary folder " + temporary.string() + ": " +
                                 std::strerror(errno));
    }
    RuntimeFolder folder{temporary / name, {}};
    folder.fd = openPrivateFolder(parent.get(), name, folder.path);
    return folder;
}

}  // namespace

RuntimeFolder openRuntimeFolder() {
    const std::filesystem::path runtime = folderFromEnvironment("XDG_RUNTIME_DIR");
    return runtime.empty() ? openFallbackFolder() : openRuntimeFolder(runtime);
}

RuntimeFolder openRuntimeFolder(const std::filesystem::path& runtime) {
    if (!runtime.is_absolute()) throw PrivateFolderError("\"" + runtime.string() + "\" is not a runtime folder");
    // The session may reach the runtime folder through a link; the folder of ours in it may not be one.
    const FileDescriptor parent = openPrivateFolder(runtime);
    RuntimeFolder folder{runtime / folderName, {}};
    folder.fd = openPrivateFolder(parent.get(), folderName, folder.path);
    return folder;
}

}  // namespace amberglade

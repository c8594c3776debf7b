/*
 * Works out which folder a Keychain uses as its root. AMBERGLADE_KEYCHAIN_DIR wins, then an
 * absolute XDG_DATA_HOME, then .local/share in the home folder. An empty path means that no home
 * was found; read and store report that as ENOENT, so construction does not fail.
 */
#include "amberglade/identity/Keychain.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace amberglade::identity {
namespace {

// Treats an unset variable and an empty one alike.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::filesystem::path homeFolder() {
    if (auto home = environment("HOME"); !home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to suggest, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // pw_dir points into buffer, so it is copied into the returned path before the buffer goes
    // away.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::filesystem::path userKeychainFolder() {
    if (auto overridden = environment("AMBERGLADE_KEYCHAIN_DIR"); !overridden.empty()) return overridden;
    // The XDG rules ignore a relative XDG_DATA_HOME.
    std::filesystem::path data = environment("XDG_DATA_HOME");
    if (data.empty() || data.is_relative()) {
        const auto home = homeFolder();
        if (home.empty()) return {};
        data = home / ".local" / "share";
    }
    return data / "amberglade" / "keychain";
}

}  // namespace

std::filesystem::path Keychain::defaultRoot(KeychainKind kind) {
    auto folder = userKeychainFolder();
    if (folder.empty()) return {};
    // Service names never start with a dot, so the login keychain cannot meet a service folder.
    return kind == KeychainKind::login ? folder / ".login" : folder;
}

Keychain::Keychain(KeychainKind kind) : root_(defaultRoot(kind)) {}

Keychain::Keychain(std::filesystem::path root, FaultHook faults) : root_(std::move(root)), faults_(std::move(faults)) {}

}  // namespace amberglade::identity

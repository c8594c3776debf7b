#include "amberglade/desktop/UserFiles.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace amberglade::desktop {
namespace {

// An unset, empty or relative variable counts as unset, as the XDG base directory rules ask.
std::filesystem::path absolutePathFrom(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

std::filesystem::path homeFolder() {
    if (auto home = absolutePathFrom("HOME"); !home.empty()) return home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    // With no home at all, the settings still need some place; the root folder is refused by every
    // write there for anyone but root, which the callers report.
    return "/";
}

}  // namespace

std::filesystem::path configHome() {
    if (auto configured = absolutePathFrom("XDG_CONFIG_HOME"); !configured.empty()) return configured;
    return homeFolder() / ".config";
}

}  // namespace amberglade::desktop

/*
 * Finds the user's downloads folder the way the XDG user directories define it. The
 * XDG_DOWNLOAD_DIR variable comes first, then the user-dirs.dirs file, then Downloads in the home
 * folder. Whichever is chosen must exist as a folder, and a choice that doesn't is not replaced by
 * the next one.
 */
#include "amberglade/session/FileExchange.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace amberglade::session {
namespace {

// An unset or empty HOME falls back to the password database entry of the current user.
std::optional<std::filesystem::path> homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

// The value of one line `XDG_DOWNLOAD_DIR="..."`: an absolute path or one starting with $HOME.
std::optional<std::filesystem::path> userDirValue(std::string_view value, const std::filesystem::path& home) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (std::size_t at = 0; at < value.size(); ++at) {
        // A backslash is dropped and the character after it kept, so `My\$Files` becomes
        // `My$Files`. A lone backslash at the end stays.
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        unescaped.push_back(value[at]);
    }
    constexpr std::string_view homePrefix = "$HOME";
    if (unescaped.starts_with(homePrefix)) {
        const std::string rest = unescaped.substr(homePrefix.size());
        // `$HOMEwork` names a different variable, so only `$HOME` itself or `$HOME/...` is
        // accepted.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        // The slash is cut off because joining a path with an absolute one would discard `home`:
        // `$HOME/Downloads` has to become `home / "Downloads"`.
        return rest.size() <= 1 ? home : home / rest.substr(1);
    }
    if (!unescaped.starts_with('/')) return std::nullopt;
    return std::filesystem::path(unescaped);
}

std::optional<std::filesystem::path> configuredDownloads(const std::filesystem::path& home) {
    std::filesystem::path config;
    if (const char* configHome = std::getenv("XDG_CONFIG_HOME"); configHome && *configHome) {
        config = configHome;
    } else {
        config = home / ".config";
    }
    // If the file can't be opened the loop reads no lines and the result is empty, which leads to
    // the default folder.
    std::ifstream file(config / "user-dirs.dirs");
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(file, line);) {
        std::string_view rest = line;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (!rest.starts_with(key)) continue;
        rest.remove_prefix(key.size());
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
            rest.remove_suffix(1);
        // As in a shell, a later assignment wins.
        if (auto value = userDirValue(rest, home)) found = std::move(value);
    }
    return found;
}

}  // namespace

std::optional<std::filesystem::path> downloadsFolder() {
    std::optional<std::filesystem::path> folder;
    const auto home = homeFolder();
    if (const char* direct = std::getenv("XDG_DOWNLOAD_DIR"); direct && *direct) {
        folder = std::filesystem::path(direct);
    } else if (home) {
        folder = configuredDownloads(*home);
        if (!folder) folder = *home / "Downloads";
    }
    if (!folder) return std::nullopt;
    std::error_code error;
    // canonical() fails on a path that doesn't exist, and otherwise resolves symbolic links, so
    // callers get an absolute path to the real folder.
    auto resolved = std::filesystem::canonical(*folder, error);
    if (error || !std::filesystem::is_directory(resolved, error)) return std::nullopt;
    return resolved;
}

}  // namespace amberglade::session

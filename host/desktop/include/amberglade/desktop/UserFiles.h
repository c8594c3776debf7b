#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace amberglade::desktop {

// This user's configuration folder: $XDG_CONFIG_HOME when it names an absolute path, otherwise
// .config in the home folder ($HOME, or the password database's entry when HOME is unset).
// Reads the environment, so call it where nothing changes the environment concurrently.
std::filesystem::path configHome();

// Creates `folder` and any missing folder above it with `mode`; folders that exist stay as they are.
// Throws std::system_error with the system's error code when one cannot be created or is not a folder.
void createFolders(const std::filesystem::path& folder, mode_t mode);

// Replaces `file` with `contents` so that a reader, or the next start after a crash, sees either the
// old file or the new one, never a part: a temporary file beside it is written, fsynced and renamed
// over it, then the folder is fsynced. The folder must exist. No temporary file is left behind on
// failure. Throws std::system_error with the system's error code. Safe from any thread.
void replaceFile(const std::filesystem::path& file, std::string_view contents, mode_t mode);

}  // namespace amberglade::desktop

#pragma once

#include "amberglade/core/FileDescriptor.h"

#include <filesystem>

namespace amberglade {

// The folder in which this user's Amberglade programs meet while the user is logged in: the host's
// lock and socket, the named boards. It is "amberglade" in $XDG_RUNTIME_DIR; where that variable
// names no folder (unset, empty or relative), "amberglade-<uid>" in the temporary folder ($TMPDIR
// when absolute, else /tmp), so that every program of this user still finds the others there.
struct RuntimeFolder {
    std::filesystem::path path;
    FileDescriptor fd;  // opened without following a link in its place
};

// Creates the folder 0700 when missing. Throws PrivateFolderError when it, or $XDG_RUNTIME_DIR
// above it, is not a folder of this user's closed to everyone else, or when it is a link. Reads the
// environment, so call it where nothing changes the environment concurrently.
RuntimeFolder openRuntimeFolder();

// "amberglade" in the given runtime folder, checked the same way.
RuntimeFolder openRuntimeFolder(const std::filesystem::path& runtime);

}  // namespace amberglade

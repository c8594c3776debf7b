#pragma once

#include "amberglade/core/FileDescriptor.h"

#include <filesystem>

namespace amberglade::desktop {

// The host's private folder under $XDG_RUNTIME_DIR, created 0700 on first use.
struct RuntimeFolder {
    std::filesystem::path path;
    FileDescriptor fd;  // opened without following a symbolic link in its place
};

// Throws InstanceError when XDG_RUNTIME_DIR is unset or relative, or when it or the host's folder
// in it is not a folder owned by this user and closed to everyone else.
RuntimeFolder openRuntimeFolder();

}  // namespace amberglade::desktop

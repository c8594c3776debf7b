#pragma once

#include "amberglade/core/FileDescriptor.h"

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace amberglade {

// A folder that must be this user's alone cannot be used: it belongs to someone else, is a link or
// no folder, is open to others where that is refused, or the file system refused a step.
struct PrivateFolderError : std::exception {
    explicit PrivateFolderError(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }
    std::string description;
};

// Opens an existing folder (reached through a link or not) that must be this user's and closed to
// everyone else. Throws PrivateFolderError.
FileDescriptor openPrivateFolder(const std::filesystem::path& folder);

// Opens the folder `name` in the open folder `parent`, creating it 0700 when missing, without
// following a link in its place; it must be this user's. Modes that let others in are refused, or,
// when `tightened` is given, set to 0700, after which `tightened` learns the modes it had: only for
// folders where others could at most have looked. `shown` names the folder in errors. Throws
// PrivateFolderError.
FileDescriptor openPrivateFolder(int parent, const std::string& name, const std::filesystem::path& shown,
                                 const std::function<void(mode_t before)>& tightened = {});

}  // namespace amberglade

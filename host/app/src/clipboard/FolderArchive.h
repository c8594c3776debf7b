#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace amberglade::app {

// Why a folder could not be zipped: "Photos/raw/beach.jpg: Permission denied".
struct ArchiveError : std::exception {
    explicit ArchiveError(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }
    std::string description;
};

// Writes a zip archive of `folder` to `archive`, which must not exist yet: the folder is the top
// entry, under `name` (Photos/… in the archive of Photos), files deflated, ZIP64 where sizes or counts need it.
// Nothing inside the folder is followed: links are stored as links, FIFOs, sockets and devices are
// left out, and files are opened so that a link swapped in for one fails the archive rather than
// leaking what it points to. Returns the entry names of what was left out ("Photos/pipe"), in
// archive order. Throws ArchiveError on any failure, with no archive left behind. Blocking; any
// thread.
std::vector<std::string> writeFolderArchive(const std::filesystem::path& folder, const std::string& name,
                                            const std::filesystem::path& archive);

}  // namespace amberglade::app

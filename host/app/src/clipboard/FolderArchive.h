#pragma once

#include <filesystem>
#include <string>

namespace amberglade::app {

// Writes a zip archive of `folder` to `archive`, which must not exist yet: the folder is the top
// entry, under `name` (Photos/… in the archive of Photos), files deflated, ZIP64 where sizes or counts need it.
// Nothing inside the folder is followed: links are stored as links, FIFOs, sockets and devices are
// left out, and files are opened so that a link swapped in for one fails the archive rather than
// leaking what it points to. False on any failure, with no archive left behind. Blocking; any thread.
bool writeFolderArchive(const std::filesystem::path& folder, const std::string& name,
                        const std::filesystem::path& archive);

}  // namespace amberglade::app

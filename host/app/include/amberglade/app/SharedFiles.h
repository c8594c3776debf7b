#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <utility>

namespace amberglade::app {

// Files copied or shared on this computer as the Viewer receives them: a file as it is, a folder as
// a zip archive of it. The archives live in a temporary folder of the host's own; the offered
// transfer reads them after the copy, so they stay until the next start of the host.
// Safe from any thread; reads the environment, so call it where nothing changes the environment.

// An item that cannot be offered, and why, as the user reads it: "Couldn't pack Photos: Photos/a.jpg:
// Permission denied".
struct ShareError : std::exception {
    explicit ShareError(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }
    std::string description;
};

// $XDG_CACHE_HOME/amberglade/tmp ($HOME/.cache when XDG_CACHE_HOME is unset or relative), created
// 0700 when missing. When it or the amberglade folder above it is this user's but open to others
// (a tool that shares the cache folder may have made it so), it is made 0700 again and the change
// logged. Throws PrivateFolderError when either is a link, not a folder or another user's, or
// cannot be created.
std::filesystem::path sharedFilesFolder();

// For a regular file (a link to one counts), `item` unchanged; for a folder (a link to one counts),
// a new zip archive of it at <sharedFilesFolder>/Copied <UUID>/<name>.zip, the folder its top entry.
// Inside the folder nothing is followed: links are stored as links; FIFOs, sockets and devices are
// left out. Throws ShareError when the item is missing, is neither a file nor a folder, or the
// folder cannot be zipped (no "Copied" folder is left then). Blocking: never on the GUI thread.
std::filesystem::path shareableURL(const std::filesystem::path& item);

// Removes the "Copied …" folders earlier runs left and nothing else. Call it once at start-up,
// before anything is offered, as no transfer of this run can read them then. Logs when the folder
// cannot be used; never throws.
void removeEarlierCopies();

}  // namespace amberglade::app

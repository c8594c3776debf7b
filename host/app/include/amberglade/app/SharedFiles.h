#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// An item as the Viewer receives it.
struct Shareable {
    // The item itself, or its folder's archive.
    std::filesystem::path path;
    // What inside the folder the archive holds no entry for (FIFOs, sockets, devices), named from
    // the folder down ("Photos/pipe"), in archive order.
    std::vector<std::string> leftOut;
};

// For a regular file (a link to one counts), `item` unchanged; for a folder (a link to one counts),
// a new zip archive of it at <sharedFilesFolder>/Copied <UUID>/<name>.zip, the folder its top entry.
// Inside the folder nothing is followed: links are stored as links; FIFOs, sockets and devices are
// left out, named in the result and logged. Throws ShareError when the item is missing, is neither
// a file nor a folder, or the folder cannot be zipped (no "Copied" folder is left then). Blocking:
// never on the GUI thread.
Shareable makeShareable(const std::filesystem::path& item);

// What was left out, as the user reads it: "Left out Photos/pipe: it is neither a file nor a
// folder"; past a few names, how many more. The names stand as they are, line breaks included.
// Empty when nothing was left out.
std::string leftOutText(const std::vector<std::string>& leftOut);

// Removes the "Copied …" folders earlier runs left and nothing else. Call it once at start-up,
// before anything is offered, as no transfer of this run can read them then. Logs when the folder
// cannot be used; never throws.
void removeEarlierCopies();

}  // namespace amberglade::app

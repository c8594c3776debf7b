#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace amberglade::app {

// The files a file manager put on the clipboard, from the bytes of one of its formats. Only local
// file URLs (file:///… or file://localhost/…) count, percent-decoded; a list that names anything
// else, or nothing, is not a list of files (none). Pure; any thread.

// text/uri-list: one URI a line, CRLF or LF, "#" lines are comments.
std::optional<std::vector<std::filesystem::path>> filesFromUriList(std::string_view text);

// x-special/gnome-copied-files: "copy" or "cut" on the first line, then one URI a line.
std::optional<std::vector<std::filesystem::path>> filesFromGnomeCopiedFiles(std::string_view text);

}  // namespace amberglade::app

#pragma once

#include <optional>
#include <string>

namespace amberglade::testing {

// What the X CLIPBOARD selection's owner gives for `target` (a MIME type, "UTF8_STRING" or
// "TARGETS"), read by xclip from the X server in DISPLAY, as another program on the desktop would
// read it. None when nobody owns the selection, the owner does not offer that target, or it did not
// answer within three seconds. Blocks the calling thread for at most that long.
std::optional<std::string> readXClipboard(const std::string& target);

}  // namespace amberglade::testing

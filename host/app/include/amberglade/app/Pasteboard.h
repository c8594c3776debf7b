#pragma once

#include "amberglade/protocol/Message.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace amberglade::app {

// This computer's clipboard, as the Viewer's clipboard and files are put on it. GUI thread only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Replaces the clipboard with the text, and with the RTF as rich text when there is some.
    virtual void writeText(const ClipboardContent& content) = 0;
    // Replaces the clipboard with the files, ready to paste into a file manager.
    virtual void writeFiles(const std::vector<std::filesystem::path>& files) = 0;
    // Rises with every change of the clipboard, ours included. Counting asks no other program: what
    // they copied is read off the GUI thread (desktop::ClipboardReader).
    virtual std::int64_t changeCount() const = 0;
};

// The X clipboard through Qt; needs a QGuiApplication.
std::shared_ptr<Pasteboard> makeQtPasteboard();

}  // namespace amberglade::app

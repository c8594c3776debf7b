#pragma once

#include "amberglade/protocol/Message.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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
    // Rises with every change of the clipboard, ours included.
    virtual std::int64_t changeCount() const = 0;
    // The formats the clipboard offers now, as MIME types; empty when nobody owns it.
    virtual std::vector<std::string> types() const = 0;
    // The bytes of one format, copied now; none when it is not offered or its owner does not answer
    // in time. Waits on the owner, for at most a few seconds.
    virtual std::optional<std::string> data(const std::string& type) const = 0;
};

// The X clipboard through Qt; needs a QGuiApplication.
std::shared_ptr<Pasteboard> makeQtPasteboard();

}  // namespace amberglade::app

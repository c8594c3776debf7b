#pragma once

#include "amberglade/app/Pasteboard.h"
#include "amberglade/desktop/ClipboardReader.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace amberglade::testing {

// This computer's clipboard as the test plays it: every `copy` (another program's) and every write
// (the host's) is a new owner with new formats and raises the change count. Reads answer at once with
// what the owner offers, unless the test holds them back to answer them itself. What the host wrote
// is kept too. The test's thread only.
struct FakeClipboard final : app::Pasteboard, desktop::ClipboardReader {
    // Type and bytes of each format the owner offers, in its order.
    using Formats = std::vector<std::pair<std::string, std::string>>;

    Formats formats;
    std::int64_t changes = 0;
    int reads = 0;
    bool holdsReads = false;
    std::vector<std::pair<Choice, Done>> heldReads;
    std::vector<ClipboardContent> writtenTexts;
    std::vector<std::vector<std::filesystem::path>> writtenFiles;

    // Another program copies `newFormats`.
    void copy(Formats newFormats);
    // As a program copies plain text.
    void copyText(const std::string& text);
    // As a file manager copies files: one file:// URI a line.
    void copyFiles(const std::vector<std::filesystem::path>& files);

    void writeText(const ClipboardContent& content) override;
    void writeFiles(const std::vector<std::filesystem::path>& files) override;
    std::int64_t changeCount() const override { return changes; }
    void read(Choice choose, Done done) override;

    // As the owner answers now.
    void answer(const Choice& choose, const Done& done) const;
    void answerHeldReads();
    // Ends the held reads with `outcome` and nothing read, as an owner that fails them.
    void endHeldReads(desktop::ClipboardCopy::Outcome outcome);
};

}  // namespace amberglade::testing

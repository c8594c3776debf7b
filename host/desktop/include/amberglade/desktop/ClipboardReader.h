#pragma once

#include "amberglade/core/Clock.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace amberglade::desktop {

// What the clipboard's owner gave for one read.
struct ClipboardCopy {
    enum class Outcome {
        copied,      // the owner answered every question in time
        empty,       // nobody owns the clipboard, or its owner offers no formats
        unanswered,  // the owner did not answer in time
        changed,     // the clipboard changed hands while it was read
        failed,      // the display could not be asked; `problem` says why
    };

    Outcome outcome = Outcome::empty;
    // The formats offered: MIME types, and X's own names such as UTF8_STRING and STRING.
    std::vector<std::string> offered;
    // The bytes of each format asked for that came; a format the owner refused is missing.
    std::map<std::string, std::string> formats;
    // Formats asked for that were larger than the caller allowed; their bytes were not kept.
    std::vector<std::string> tooLarge;
    std::string problem;
};

// Reads what other programs copied, on a display connection and a thread of the reader's own, so that
// an owner that answers slowly or never holds up nothing but the reader. Any thread may ask, the
// reader owns its thread, and nothing here throws.
class ClipboardReader {
public:
    struct Wanted {
        std::string format;
        std::size_t mostBytes;
    };
    // From the formats offered, those to fetch, in the order to fetch them. Runs on the reader's thread.
    using Choice = std::function<std::vector<Wanted>(const std::vector<std::string>& offered)>;
    // Called once per read, on the reader's thread; hops to its own queue for anything more.
    using Done = std::function<void(ClipboardCopy)>;

    virtual ~ClipboardReader() = default;
    // Reads the clipboard as it is when the read begins: the formats offered, then those `choose`
    // picks, all within the reader's one deadline. A read asked for while an earlier one still
    // waits to begin replaces it, whose `done` is then never called.
    virtual void read(Choice choose, Done done) = 0;
};

// The CLIPBOARD selection of the X display in $DISPLAY, connected to on the reader's thread at the
// first read (and again after the connection broke). The owner's answers to one read, however many
// formats it takes, are waited for `deadline` in all.
std::shared_ptr<ClipboardReader> makeX11ClipboardReader(Duration deadline = std::chrono::seconds(2));

}  // namespace amberglade::desktop

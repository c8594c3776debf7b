#include "amberglade/app/ClipboardMonitor.h"

#include "amberglade/core/Log.h"
#include "clipboard/CopiedFiles.h"

#include <algorithm>

namespace amberglade::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view uriListType = "text/uri-list";
constexpr std::string_view gnomeCopiedFilesType = "x-special/gnome-copied-files";
constexpr std::string_view rtfType = "text/rtf";

struct TextFormat {
    std::string_view type;
    bool isLatin1;
};
// In the order they are preferred; X programs name their UTF-8 and Latin-1 text in X's own words.
constexpr std::array<TextFormat, 4> textFormats{{
    {"text/plain;charset=utf-8", false},
    {"UTF8_STRING", false},
    {"text/plain", false},
    {"STRING", true},
}};

bool contains(const std::vector<std::string>& types, std::string_view type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool carriesIgnoredType(const std::vector<std::string>& types) {
    return std::any_of(ClipboardMonitor::ignoredTypes.begin(), ClipboardMonitor::ignoredTypes.end(),
                       [&](std::string_view ignored) { return contains(types, ignored); });
}

std::string utf8FromLatin1(std::string_view latin1) {
    std::string utf8;
    utf8.reserve(latin1.size());
    for (const char byte : latin1) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x80) {
            utf8 += byte;
        } else {
            utf8 += static_cast<char>(0xC0 | (code >> 6));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return utf8;
}

}  // namespace

std::shared_ptr<ClipboardMonitor> ClipboardMonitor::make(std::shared_ptr<Pasteboard> pasteboard,
                                                         std::shared_ptr<desktop::ClipboardReader> reader,
                                                         SerialQueue& mainQueue, Runtime& readRuntime) {
    return std::shared_ptr<ClipboardMonitor>(
        new ClipboardMonitor(std::move(pasteboard), std::move(reader), mainQueue, readRuntime));
}

ClipboardMonitor::ClipboardMonitor(std::shared_ptr<Pasteboard> pasteboard,
                                   std::shared_ptr<desktop::ClipboardReader> reader, SerialQueue& mainQueue,
                                   Runtime& readRuntime)
    : pasteboard_(std::move(pasteboard)),
      reader_(std::move(reader)),
      mainQueue_(mainQueue),
      readQueue_("com.brel.amberglade.host.clipboard", readRuntime) {}

ClipboardMonitor::~ClipboardMonitor() {
    if (timer_) timer_->cancel();
}

void ClipboardMonitor::start() {
    mainQueue_.assertCurrent();
    stop();
    lastChange_ = pasteboard_->changeCount();
    reading_.reset();
    scheduleNextPoll();
}

void ClipboardMonitor::stop() {
    mainQueue_.assertCurrent();
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

void ClipboardMonitor::scheduleNextPoll() {
    timer_ = mainQueue_.asyncAfter(pollInterval, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        // Scheduled before the poll, so a stop from inside a callback also calls off the next one.
        self->scheduleNextPoll();
        self->poll();
    });
}

void ClipboardMonitor::poll() {
    mainQueue_.assertCurrent();
    const std::int64_t change = pasteboard_->changeCount();
    if (change == lastChange_ || change == reading_) return;
    reading_ = change;
    reader_->read(&ClipboardMonitor::wantedFormats,
                  [&mainQueue = mainQueue_, weak = weak_from_this(), change](desktop::ClipboardCopy copy) {
                      mainQueue.async([weak, change, copy = std::move(copy)]() mutable {
                          if (const auto self = weak.lock()) self->taken(change, std::move(copy));
                      });
                  });
}

// Text is fetched alongside files: a URI list that names no local files is sent as the text it is.
std::vector<desktop::ClipboardReader::Wanted> ClipboardMonitor::wantedFormats(const std::vector<std::string>& types) {
    if (carriesIgnoredType(types)) return {};
    std::vector<desktop::ClipboardReader::Wanted> wanted;
    if (contains(types, uriListType)) {
        wanted.push_back({std::string(uriListType), mostFileListBytes});
    } else if (contains(types, gnomeCopiedFilesType)) {
        wanted.push_back({std::string(gnomeCopiedFilesType), mostFileListBytes});
    }
    const auto text = std::find_if(textFormats.begin(), textFormats.end(),
                                   [&](const TextFormat& format) { return contains(types, format.type); });
    if (text != textFormats.end()) wanted.push_back({std::string(text->type), ClipboardContent::mostBytes});
    if (contains(types, rtfType)) wanted.push_back({std::string(rtfType), ClipboardContent::mostBytes});
    return wanted;
}

void ClipboardMonitor::taken(std::int64_t change, desktop::ClipboardCopy copy) {
    mainQueue_.assertCurrent();
    if (reading_ == change) reading_.reset();
    using Outcome = desktop::ClipboardCopy::Outcome;
    if (copy.outcome == Outcome::empty) return;
    // Taken up already, or the owner wrote the Viewer's own clipboard since.
    if (change <= lastChange_) return;
    lastChange_ = change;
    // Read after the clipboard changed again, perhaps from the next owner: the next poll reads that one.
    if (pasteboard_->changeCount() != change) return;
    if (copy.outcome == Outcome::unanswered) {
        Log::input().info(
            "The program that owns the clipboard did not answer in time, so the copy stays on this computer");
        return;
    }
    if (copy.outcome == Outcome::failed) {
        Log::input().error("Couldn't read the clipboard: {}", copy.problem);
        return;
    }
    if (copy.outcome != Outcome::copied || carriesIgnoredType(copy.offered)) return;
    const bool tooManyFiles = contains(copy.tooLarge, uriListType) || contains(copy.tooLarge, gnomeCopiedFilesType);
    if (tooManyFiles) {
        Log::input().info("This computer copied more files than can be offered at once");
        return;
    }
    readQueue_.async([copy = copyOf(copy), &mainQueue = mainQueue_, weak = weak_from_this()]() mutable {
        read(std::move(copy), mainQueue, weak);
    });
}

ClipboardMonitor::Copy ClipboardMonitor::copyOf(desktop::ClipboardCopy& copy) {
    const auto take = [&](std::string_view type) -> std::optional<std::string> {
        const auto found = copy.formats.find(std::string(type));
        if (found == copy.formats.end()) return std::nullopt;
        return std::move(found->second);
    };
    Copy taken;
    taken.uriList = take(uriListType);
    taken.gnomeCopiedFiles = take(gnomeCopiedFilesType);
    for (const TextFormat& format : textFormats) {
        if (std::optional<std::string> text = take(format.type)) {
            taken.text = format.isLatin1 ? utf8FromLatin1(*text) : std::move(*text);
            break;
        }
    }
    taken.rtf = take(rtfType);
    return taken;
}

void ClipboardMonitor::read(Copy copy, SerialQueue& mainQueue, const std::weak_ptr<ClipboardMonitor>& monitor) {
    const std::optional<std::vector<fs::path>> files =
        copy.uriList ? filesFromUriList(*copy.uriList)
                     : (copy.gnomeCopiedFiles ? filesFromGnomeCopiedFiles(*copy.gnomeCopiedFiles) : std::nullopt);
    // Text that came with files is never sent in their place. Zipping folders is the owner's: it
    // blocks far longer than a runtime thread may be held.
    if (files) {
        mainQueue.async([monitor, files = std::move(*files)] {
            if (const auto self = monitor.lock()) self->onCopyFiles(files);
        });
        return;
    }
    if (!copy.text) return;
    std::optional<Bytes> rtf;
    if (copy.rtf) rtf = Bytes(copy.rtf->begin(), copy.rtf->end());
    std::optional<ClipboardContent> content = ClipboardContent::fitting(std::move(*copy.text), std::move(rtf), false);
    if (!content) return;
    mainQueue.async([monitor, content = std::move(*content)] {
        if (const auto self = monitor.lock()) self->onCopy(content);
    });
}

}  // namespace amberglade::app

#include "amberglade/app/ClipboardMonitor.h"

#include "amberglade/app/SharedFiles.h"
#include "amberglade/core/Log.h"
#include "clipboard/CopiedFiles.h"

#include <algorithm>

namespace amberglade::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view uriListType = "text/uri-list";
constexpr std::string_view gnomeCopiedFilesType = "x-special/gnome-copied-files";
constexpr std::string_view utf8TextType = "text/plain;charset=utf-8";
constexpr std::string_view textType = "text/plain";
constexpr std::string_view rtfType = "text/rtf";

bool contains(const std::vector<std::string>& types, std::string_view type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

std::shared_ptr<ClipboardMonitor> ClipboardMonitor::make(std::shared_ptr<Pasteboard> pasteboard,
                                                         SerialQueue& mainQueue, Runtime& readRuntime) {
    return std::shared_ptr<ClipboardMonitor>(new ClipboardMonitor(std::move(pasteboard), mainQueue, readRuntime));
}

ClipboardMonitor::ClipboardMonitor(std::shared_ptr<Pasteboard> pasteboard, SerialQueue& mainQueue,
                                   Runtime& readRuntime)
    : pasteboard_(std::move(pasteboard)),
      mainQueue_(mainQueue),
      readQueue_("com.brel.amberglade.host.clipboard", readRuntime) {}

ClipboardMonitor::~ClipboardMonitor() {
    if (timer_) timer_->cancel();
}

void ClipboardMonitor::start() {
    mainQueue_.assertCurrent();
    stop();
    lastChange_ = pasteboard_->changeCount();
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
    timer_ = mainQueue_.asyncAfter(seconds(pollInterval), [weak = weak_from_this()] {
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
    if (change == lastChange_) return;
    const std::vector<std::string> types = pasteboard_->types();
    if (types.empty()) return;
    lastChange_ = change;
    const bool flagged = std::any_of(ignoredTypes.begin(), ignoredTypes.end(),
                                     [&](std::string_view ignored) { return contains(types, ignored); });
    if (flagged) return;
    readQueue_.async([copy = copyFormats(types), &mainQueue = mainQueue_, weak = weak_from_this()]() mutable {
        read(std::move(copy), mainQueue, weak);
    });
}

// Text is copied alongside files: a URI list that names no local files is sent as the text it is.
ClipboardMonitor::Copy ClipboardMonitor::copyFormats(const std::vector<std::string>& types) const {
    const auto copied = [&](std::string_view type) -> std::optional<std::string> {
        if (!contains(types, type)) return std::nullopt;
        return pasteboard_->data(std::string(type));
    };
    Copy copy;
    copy.uriList = copied(uriListType);
    if (!copy.uriList) copy.gnomeCopiedFiles = copied(gnomeCopiedFilesType);
    copy.text = contains(types, utf8TextType) ? copied(utf8TextType) : copied(textType);
    copy.rtf = copied(rtfType);
    return copy;
}

void ClipboardMonitor::read(Copy copy, SerialQueue& mainQueue, const std::weak_ptr<ClipboardMonitor>& monitor) {
    const std::optional<std::vector<fs::path>> files =
        copy.uriList ? filesFromUriList(*copy.uriList)
                     : (copy.gnomeCopiedFiles ? filesFromGnomeCopiedFiles(*copy.gnomeCopiedFiles) : std::nullopt);
    if (files) {
        std::vector<fs::path> offered;
        for (const auto& file : *files) {
            if (std::optional<fs::path> shareable = shareableURL(file)) offered.push_back(std::move(*shareable));
        }
        Log::input().info("This computer copied {} files, {} ready to offer", files->size(), offered.size());
        // Files that could not be offered are not replaced by the text that came with them.
        if (offered.empty()) return;
        mainQueue.async([monitor, offered = std::move(offered)] {
            if (const auto self = monitor.lock()) self->onCopyFiles(offered);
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

#include "amberglade/session/ViewerStreamControl.h"

#include "amberglade/core/Log.h"
#include "pipeline/ErrorDescription.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace amberglade::session {
namespace {

// Previews run at their own slow rate whatever the Viewer asked of the primary stream.
constexpr int thumbnailViewerFrameRate = 60;

// The preview worker's start of a display's preview: a stop of that preview cancels it while it waits.
std::string startKey(std::uint32_t displayID) { return "start " + std::to_string(displayID); }

}  // namespace

void ViewerStreamControl::setSendsThumbnails(bool enabled) {
    sendsThumbnails_ = enabled;
    updateThumbnails();
}

void ViewerStreamControl::updateThumbnails() {
    const std::vector<DisplayInfo> wanted = sendsThumbnails_ && !isPaused_ ? displays_ : std::vector<DisplayInfo>{};
    for (auto entry = thumbnails_.begin(); entry != thumbnails_.end();) {
        const DisplayInfo& built = entry->second.display;
        const bool keeps = std::any_of(wanted.begin(), wanted.end(), [&](const DisplayInfo& display) {
            return display.id == entry->first && display.pixelWidth == built.pixelWidth &&
                   display.pixelHeight == built.pixelHeight;
        });
        if (keeps) {
            ++entry;
            continue;
        }
        // A preview whose start never ran has nothing to stop.
        if (!previewWork_.cancel(startKey(entry->first))) stopCapture(previewWork_, entry->second.pipeline);
        entry = thumbnails_.erase(entry);
    }
    for (const auto& display : wanted) {
        if (!thumbnails_.contains(display.id)) startThumbnail(display);
    }
}

void ViewerStreamControl::startThumbnail(const DisplayInfo& display) {
    StreamPipeline::Setup setup{
        .profile = StreamProfile::thumbnail(),
        .quality = std::nullopt,
        .display = display,
        .viewerFrameRate = thumbnailViewerFrameRate,
        .topFrameRate = frameRateLimit_(thumbnailViewerFrameRate, display.id),
    };
    std::shared_ptr<StreamPipeline> pipeline;
    try {
        pipeline = makePipeline_(std::move(setup));
    } catch (const std::exception& error) {
        Log::encoding().error("Preview encoder failed to start: {}", error.what());
        return;
    }
    thumbnails_.emplace(display.id, Thumbnail{pipeline, display});
    const auto failed = [displayID = display.id](const std::exception_ptr& error) {
        Log::capture().error("Preview of display {} failed to start: {}", displayID, describeError(error));
    };
    try {
        previewWork_.post(startKey(display.id), [pipeline, excluded = excludedWindowIDs_, failed] {
            try {
                if (!excluded.empty()) pipeline->setExcludedWindows(excluded);
                pipeline->start();
            } catch (...) {
                failed(std::current_exception());
            }
        });
    } catch (const std::system_error&) {
        failed(std::current_exception());
    }
}

}  // namespace amberglade::session

#include "amberglade/session/ViewerStreamControl.h"

#include "amberglade/core/Log.h"
#include "streams/ErrorDescription.h"

#include <algorithm>

namespace amberglade {
namespace {

// Previews run at their own slow rate whatever the Viewer asked of the primary stream.
constexpr int thumbnailViewerFrameRate = 60;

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
        Task::run([pipeline = entry->second.pipeline] {
            try {
                pipeline->stopCapture();
            } catch (...) {
                // Nothing waits for a preview's stop.
            }
        });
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
    Task::run([pipeline, excluded = excludedWindowIDs_, displayID = display.id] {
        try {
            if (!excluded.empty()) pipeline->setExcludedWindows(excluded);
            pipeline->start();
        } catch (...) {
            Log::capture().error("Preview of display {} failed to start: {}", displayID,
                                 describeError(std::current_exception()));
        }
    });
}

}  // namespace amberglade

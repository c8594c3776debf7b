#include "amberglade/session/ViewerStreamControl.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"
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
        // A preview whose making never ran has nothing to stop.
        if (!previewWork_.cancel(startKey(entry->first))) stopCapture(previewWork_, entry->second.made);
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
        .topFrameRate = 0,
    };
    auto made = std::make_shared<Made>();
    thumbnails_.emplace(display.id, Thumbnail{made, nullptr, display});
    const auto failed = [displayID = display.id](const std::exception_ptr& error) {
        Log::capture().error("Preview of display {} failed to start: {}", displayID, describeError(error));
    };
    try {
        previewWork_.post(startKey(display.id), [made, setup = std::move(setup), makePipeline = makePipeline_,
                                                 frameRateLimit = frameRateLimit_, excluded = excludedWindowIDs_,
                                                 failed, serverQueue = &queue(), weak = weak_from_this()]() mutable {
            // Both ask the system and may take long: the display server, then the encoder's open.
            setup.topFrameRate = frameRateLimit(setup.viewerFrameRate, setup.display.id);
            const std::uint32_t displayID = setup.display.id;
            try {
                made->pipeline = makePipeline(std::move(setup));
            } catch (const std::exception& error) {
                Log::encoding().error("Preview encoder failed to start: {}", error.what());
                serverQueue->async(whileAlive(weak, &ViewerStreamControl::thumbnailNotMade, displayID, made));
                return;
            }
            serverQueue->async(whileAlive(weak, &ViewerStreamControl::thumbnailMade, displayID, made, made->pipeline));
            try {
                if (!excluded.empty()) made->pipeline->setExcludedWindows(excluded);
                made->pipeline->start();
            } catch (...) {
                failed(std::current_exception());
            }
        });
    } catch (const std::system_error&) {
        failed(std::current_exception());
    }
}

void ViewerStreamControl::thumbnailMade(std::uint32_t displayID, const std::shared_ptr<Made>& made,
                                        const std::shared_ptr<StreamPipeline>& pipeline) {
    // A preview dropped meanwhile has its capture stopped by the job its drop posted.
    const auto entry = thumbnails_.find(displayID);
    if (entry != thumbnails_.end() && entry->second.made == made) entry->second.pipeline = pipeline;
}

void ViewerStreamControl::thumbnailNotMade(std::uint32_t displayID, const std::shared_ptr<Made>& made) {
    // Forgotten, so the next reconciliation tries again.
    const auto entry = thumbnails_.find(displayID);
    if (entry != thumbnails_.end() && entry->second.made == made) thumbnails_.erase(entry);
}

}  // namespace amberglade::session

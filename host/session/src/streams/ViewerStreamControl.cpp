/*
 * Runs the Viewer's primary stream and keeps the state it shares with the previews. That state
 * belongs to the server queue, while slow pipeline calls are posted to two workers, one for the
 * primary and one for previews, and report back through weak references. Each start gets its own
 * Made holder, shared by the jobs that make, change and stop that pipeline, which rely on running
 * in the order posted. primary_ is set as soon as a start is requested and pipeline_ once its
 * making is reported, so results are compared with them to discard late ones.
 */
#include "amberglade/session/ViewerStreamControl.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"
#include "amberglade/session/AudioSender.h"
#include "amberglade/transport/MessageSession.h"
#include "pipeline/ErrorDescription.h"

#include <system_error>
#include <utility>

namespace amberglade::session {

using transport::MessageSession;

namespace {

// The kinds of work on the primary's worker that a newer request of the same kind replaces while
// it still waits: only the latest wish for each matters.
const std::string startKey = "start";
const std::string displayKey = "display";
const std::string qualityKey = "quality";
const std::string soundKey = "sound";
const std::string stepKey = "step";

// Reached on the worker when start() throws, and on the server queue when the job could not be
// posted. The session stays up, so the Viewer can select the display again.
void reportCaptureStartFailure(MessageSession& connection, const std::exception_ptr& error) {
    Log::capture().error("Capture failed to start: {}", describeError(error));
    connection.send(
        ErrorMessage{ErrorMessage::Code::captureFailed,
                     "This computer couldn't capture its screen. Check that Amberglade Host runs in an X11 session "
                     "that allows screen capture.",
                     std::nullopt});
}

}  // namespace

std::shared_ptr<ViewerStreamControl> ViewerStreamControl::make(Session session, PipelineMaker makePipeline,
                                                               FrameRateLimiter frameRateLimit,
                                                               BlockingWorker::ThreadStarter startThread) {
    // An empty limiter stands for the system's own. The qualified name picks the free function,
    // which the parameter of the same name would otherwise hide.
    if (!frameRateLimit) {
        frameRateLimit = [](int viewerFrameRate, std::uint32_t displayID) {
            return session::frameRateLimit(viewerFrameRate, displayID);
        };
    }
    return std::shared_ptr<ViewerStreamControl>(new ViewerStreamControl(
        std::move(session), std::move(makePipeline), std::move(frameRateLimit), std::move(startThread)));
}

ViewerStreamControl::PipelineMaker ViewerStreamControl::systemPipelines(std::shared_ptr<MessageSession> connection,
                                                                        Runtime& runtime) {
    // The maker shares ownership of the connection but holds the runtime by reference, so the
    // runtime must outlive it.
    return [connection = std::move(connection), &runtime](StreamPipeline::Setup setup) {
        return StreamPipeline::make(std::move(setup), connection, runtime);
    };
}

// The display list and excluded windows are read from session_, as the parameter has been moved
// from; session_ must therefore be declared before them.
ViewerStreamControl::ViewerStreamControl(Session session, PipelineMaker makePipeline, FrameRateLimiter frameRateLimit,
                                         BlockingWorker::ThreadStarter startThread)
    : session_(std::move(session)),
      makePipeline_(std::move(makePipeline)),
      frameRateLimit_(std::move(frameRateLimit)),
      displays_(session_.displays),
      excludedWindowIDs_(session_.excludedWindowIDs),
      primaryWork_(startThread),
      previewWork_(startThread) {}

ViewerStreamControl::~ViewerStreamControl() = default;

SerialQueue& ViewerStreamControl::queue() const { return session_.connection->queue(); }

// The pointer leads into displays_ and is invalid once that list is replaced, so callers must not
// keep it across displaysChanged().
const DisplayInfo* ViewerStreamControl::findDisplay(std::uint32_t displayID) const {
    for (const auto& display : displays_) {
        if (display.id == displayID) return &display;
    }
    return nullptr;
}

std::map<std::uint32_t, std::shared_ptr<StreamPipeline>> ViewerStreamControl::thumbnails() const {
    std::map<std::uint32_t, std::shared_ptr<StreamPipeline>> pipelines;
    for (const auto& [displayID, thumbnail] : thumbnails_) {
        // Previews still being made have an entry but no pipeline yet, and are left out.
        if (thumbnail.pipeline) pipelines.emplace(displayID, thumbnail.pipeline);
    }
    return pipelines;
}

void ViewerStreamControl::selectDisplay(std::uint32_t displayID) {
    const DisplayInfo* display = findDisplay(displayID);
    if (!display) {
        session_.connection->send(ErrorMessage{ErrorMessage::Code::displayUnavailable,
                                               "That display is no longer connected to this computer.", std::nullopt});
        return;
    }
    // An unknown display gets an error and leaves the current stream alone. With no primary a new
    // one starts; otherwise the running pipeline is moved, which avoids making another.
    if (!primary_) {
        startPrimary(*display);
        return;
    }
    if (streamingDisplayID_ == displayID) {
        // A Viewer told that the capture failed to start asks for the same display again to retry.
        if (failedStart_.lock() == primary_) startPrimary(*display);
        return;
    }
    // Changed before the worker has switched, so if the switch fails, captureMoveFailed() restarts
    // on the display that was asked for.
    streamingDisplayID_ = displayID;
    chain(displayKey, [display = *display](StreamPipeline& pipeline) { pipeline.switchTo(display); });
}

void ViewerStreamControl::resumed() {
    // Brings back the previews only; the primary returns with the display selection that follows.
    isPaused_ = false;
    updateThumbnails();
}

void ViewerStreamControl::setQuality(QualityMode mode) {
    if (mode == quality_) return;
    // Stored even without a primary, because startPrimary() reads it for the next pipeline.
    quality_ = mode;
    if (primary_) chain(qualityKey, [mode](StreamPipeline& pipeline) { pipeline.setQuality(mode); });
}

void ViewerStreamControl::setSendsAudio(bool enabled) {
    if (enabled == sendsAudio_) return;
    sendsAudio_ = enabled;
    // The sender changes at once, while the pipeline's capture of sound follows later on the
    // worker.
    session_.audio->setEnabled(enabled);
    if (primary_) chain(soundKey, [enabled](StreamPipeline& pipeline) { pipeline.setCapturesAudio(enabled); });
}

void ViewerStreamControl::requestKeyframe() {
    // Called directly on the server queue, without the worker. While the pipeline is still being
    // made the request is dropped.
    if (pipeline_) pipeline_->requestKeyframe();
}

void ViewerStreamControl::acknowledge(std::uint64_t sequence) {
    if (pipeline_) pipeline_->acknowledge(sequence);
}

void ViewerStreamControl::startPrimary(const DisplayInfo& display) {
    // Must come first: it clears the fields set below, and it queues the old capture's stop ahead
    // of the new start on the same worker.
    stopPrimary();
    streamingDisplayID_ = display.id;
    auto made = std::make_shared<Made>();
    primary_ = made;

    const std::weak_ptr<ViewerStreamControl> weak = weak_from_this();
    SerialQueue* serverQueue = &queue();
    // A copy of the settings as they are now. Changes made from here on are chained behind the
    // start job and so reach the same pipeline. The profile and top frame rate are filled in by
    // the job.
    StreamPipeline::Setup setup{
        .profile = {},
        .quality = quality_,
        .display = display,
        .viewerFrameRate = viewerFrameRate_,
        .topFrameRate = 0,
        .decodesFullColor = decodesFullColor_,
        .capturesAudio = sendsAudio_,
        .onAudio = [audio = session_.audio](const PcmBuffer& buffer,
                                            std::uint64_t captureTime) { audio->submit(buffer, captureTime); },
        .onStatus = session_.streaming,
        .onStop =
            [weak, serverQueue](const std::shared_ptr<StreamPipeline>& pipeline, bool atTheMac) {
                // Hops to the server queue, because pipelineStopped() reads and changes state that
                // belongs there.
                serverQueue->async(whileAlive(weak, &ViewerStreamControl::pipelineStopped, pipeline, atTheMac));
            },
        .onStep =
            [weak, serverQueue](int step) {
                serverQueue->async([weak, step] {
                    const auto self = weak.lock();
                    if (self && self->primary_) {
                        self->chain(stepKey, [step](StreamPipeline& pipeline) { pipeline.applyStep(step); });
                    }
                });
            },
    };

    try {
        // The job owns the connection and the holder but refers weakly to this control, so a slow
        // encoder start does not keep a finished session's streams alive.
        primaryWork_.post(
            startKey, [made, setup = std::move(setup), makePipeline = makePipeline_, frameRateLimit = frameRateLimit_,
                       excluded = excludedWindowIDs_, connection = session_.connection, weak]() mutable {
                // Both ask the system and may take long: the display server, then the encoder's open.
                setup.topFrameRate = frameRateLimit(setup.viewerFrameRate, setup.display.id);
                // Needs the top frame rate from the line above. The quality has a value here
                // because startPrimary() sets it from quality_.
                setup.profile = StreamProfile::forQuality(*setup.quality, setup.topFrameRate, setup.decodesFullColor);
                try {
                    made->pipeline = makePipeline(std::move(setup));
                } catch (const std::exception& error) {
                    connection->queue().async(
                        whileAlive(weak, &ViewerStreamControl::primaryNotMade, made, std::string(error.what())));
                    return;
                }
                // Heard before any stop of the capture, which hops to the server queue as well.
                connection->queue().async(whileAlive(weak, &ViewerStreamControl::primaryMade, made, made->pipeline));
                try {
                    // Applied before start(), so the capture does not begin with these windows
                    // still in view.
                    if (!excluded.empty()) made->pipeline->setExcludedWindows(excluded);
                    made->pipeline->start();
                } catch (...) {
                    reportCaptureStartFailure(*connection, std::current_exception());
                    // Recorded on the server queue, where selectDisplay() reads it. The holder
                    // stays the primary, so selecting the same display again is what triggers the
                    // retry.
                    connection->queue().async([weak, made] {
                        if (const auto self = weak.lock()) self->failedStart_ = made;
                    });
                }
            });
    } catch (const std::system_error&) {
        // The job was not queued, so the holder stays empty; marking the start as failed lets the
        // same display be selected again.
        captureStartFailed(std::current_exception(), made);
    }
}

void ViewerStreamControl::primaryMade(const std::shared_ptr<Made>& made,
                                      const std::shared_ptr<StreamPipeline>& pipeline) {
    // A primary stream stopped or replaced meanwhile has its capture stopped by the job its stop posted.
    if (made == primary_) pipeline_ = pipeline;
}

void ViewerStreamControl::primaryNotMade(const std::shared_ptr<Made>& made, const std::string& reason) {
    Log::encoding().error("Encoder failed to start: {}", reason);
    // A failure of a stream replaced in the meantime is logged, but the Viewer is not troubled
    // with it.
    if (made != primary_) return;
    // The display stays chosen: the Viewer's next selection tries again.
    primary_.reset();
    session_.connection->send(ErrorMessage{ErrorMessage::Code::captureFailed,
                                           "This computer couldn't start its video encoder.", std::nullopt});
}

void ViewerStreamControl::captureStartFailed(const std::exception_ptr& error, const std::shared_ptr<Made>& made) {
    reportCaptureStartFailure(*session_.connection, error);
    failedStart_ = made;
}

void ViewerStreamControl::stopPrimary() {
    // Cleared even without a primary, since primaryNotMade() drops the primary but leaves the
    // display chosen.
    streamingDisplayID_.reset();
    pipeline_.reset();
    if (!primary_) return;
    // With primary_ emptied, reports still on their way from the worker no longer match and are
    // ignored.
    auto made = std::exchange(primary_, nullptr);
    // Changes still waiting were meant for this pipeline, which goes.
    for (const auto* change : {&displayKey, &qualityKey, &soundKey, &stepKey}) primaryWork_.cancel(*change);
    // A pipeline whose making never ran has nothing to stop.
    if (primaryWork_.cancel(startKey)) return;
    stopCapture(primaryWork_, std::move(made));
}

// Used for the primary and for previews, each with its own worker. The job looks at the pipeline
// when it runs, not when it is posted, because the making may still be in progress. Its copy of
// the holder keeps the pipeline alive until the stop is done.
void ViewerStreamControl::stopCapture(BlockingWorker& worker, std::shared_ptr<Made> made) {
    try {
        worker.post([made] {
            if (!made->pipeline) return;
            try {
                made->pipeline->stopCapture();
            } catch (...) {
                // A capture that cannot be stopped has stopped already, as far as this session cares.
            }
        });
    } catch (const std::system_error& error) {
        // A pipeline that was made still stops its capture when it goes, just not off the server queue.
        Log::capture().error("Couldn't stop a capture: {}", error.what());
    }
}

// Queues a change for the current primary, which must not be null. If the quality changes three
// times while the encoder is still opening, the waiting job is replaced twice and only the last
// one runs.
void ViewerStreamControl::chain(const std::string& change, std::function<void(StreamPipeline&)> operation) {
    try {
        primaryWork_.post(change, [made = primary_, operation = std::move(operation), weak = weak_from_this(),
                                   connection = session_.connection] {
            // One that could not be made has nothing to change.
            if (!made->pipeline) return;
            try {
                // A failure of any chained change, be it display, quality, sound or step, leads to
                // captureMoveFailed() and so to a fresh start.
                operation(*made->pipeline);
            } catch (...) {
                connection->queue().async(
                    whileAlive(weak, &ViewerStreamControl::captureMoveFailed, std::current_exception(), made));
            }
        });
    } catch (const std::system_error&) {
        captureMoveFailed(std::current_exception(), primary_);
    }
}

void ViewerStreamControl::captureMoveFailed(const std::exception_ptr& error, const std::shared_ptr<Made>& made) {
    // A failure from a replaced stream must not restart the current one. The restart uses the
    // display chosen now, which may be newer than the one the failed change was for.
    if (made != primary_ || !streamingDisplayID_) return;
    const DisplayInfo* display = findDisplay(*streamingDisplayID_);
    if (!display) return;
    Log::capture().error("Couldn't move the capture to display {}: {}. Starting it again.", display->id,
                         describeError(error));
    startPrimary(*display);
}

void ViewerStreamControl::displaysChanged(const std::vector<DisplayInfo>& displays) {
    std::optional<DisplayInfo> before;
    std::optional<DisplayInfo> after;
    if (streamingDisplayID_) {
        // Copied, because findDisplay() points into displays_, which is about to be replaced.
        if (const DisplayInfo* found = findDisplay(*streamingDisplayID_)) before = *found;
        for (const auto& display : displays) {
            if (display.id == *streamingDisplayID_) after = display;
        }
    }
    displays_ = displays;
    updateThumbnails();
    if (!streamingDisplayID_) return;
    // If the streamed display is gone, the first remaining one takes over, and with an empty list
    // nothing is started. A change from 1920 by 1080 to 2560 by 1440 restarts the stream; a
    // display that only moved keeps it.
    if (!after) {
        if (!displays_.empty()) startPrimary(displays_.front());
    } else if (before && (before->pixelWidth != after->pixelWidth || before->pixelHeight != after->pixelHeight)) {
        startPrimary(*after);
    }
}

// The completion usually runs on the primary's worker, after the windows have been applied, but on
// the calling thread if the job cannot be posted. It must therefore cope with either.
void ViewerStreamControl::setExcludedWindows(const std::set<std::uint32_t>& windowIDs, std::function<void()> then) {
    // Pipelines made later read the set from here.
    excludedWindowIDs_ = windowIDs;
    std::vector<std::shared_ptr<StreamPipeline>> previews;
    for (const auto& [displayID, thumbnail] : thumbnails_) {
        if (thumbnail.pipeline) previews.push_back(thumbnail.pipeline);
    }

    // Shared with the job, so that a job that never gets to run still leaves the completion to call.
    auto completion = std::make_shared<std::function<void()>>(std::move(then));
    try {
        // The primary pipeline as its making left it, even when the server queue has not heard yet.
        primaryWork_.post([primary = primary_, previews = std::move(previews), windowIDs, completion] {
            std::vector<std::shared_ptr<StreamPipeline>> pipelines;
            if (primary && primary->pipeline) pipelines.push_back(primary->pipeline);
            pipelines.insert(pipelines.end(), previews.begin(), previews.end());
            for (const auto& pipeline : pipelines) {
                // Caught for each pipeline, so one failure neither skips the others nor keeps the
                // completion from running.
                try {
                    pipeline->setExcludedWindows(windowIDs);
                } catch (...) {
                    Log::capture().error("Couldn't leave windows out of a capture: {}",
                                         describeError(std::current_exception()));
                }
            }
            (*completion)();
        });
    } catch (const std::system_error& error) {
        Log::capture().error("Couldn't leave windows out of a capture: {}", error.what());
        (*completion)();
    }
}

void ViewerStreamControl::pipelineStopped(const std::shared_ptr<StreamPipeline>& pipeline, bool atTheMac) {
    // A stop reported by a pipeline already replaced says nothing about the current one.
    if (pipeline != pipeline_ || !streamingDisplayID_) return;
    const std::uint32_t displayID = *streamingDisplayID_;
    const Duration now = queue().clock().now();
    // A first unexpected stop is answered with a restart. Another within restartWindow of it
    // pauses sharing, which keeps a capture that fails again and again from restarting forever. A
    // stop made at the computer itself pauses straight away.
    if (!atTheMac && (!lastRestart_ || now - *lastRestart_ > restartWindow)) {
        lastRestart_ = now;
        queue().asyncAfter(restartDelay,
                           whileAlive(weak_from_this(), &ViewerStreamControl::restartAfterStop, pipeline, displayID));
        return;
    }
    // Set before updateThumbnails(), which then wants no previews and drops them all. The session
    // is told last, when the streams are already down.
    isPaused_ = true;
    stopPrimary();
    updateThumbnails();
    session_.pause(atTheMac ? "Sharing was stopped on this computer." : "This computer stopped sharing its screen.");
}

void ViewerStreamControl::restartAfterStop(const std::shared_ptr<StreamPipeline>& stopped, std::uint32_t displayID) {
    // During the delay the stream may have been stopped or started anew, and then there is nothing
    // left to restart.
    if (pipeline_ != stopped) return;
    const DisplayInfo* display = findDisplay(displayID);
    if (!display) return;
    Log::capture().info("Starting the capture again");
    startPrimary(*display);
}

void ViewerStreamControl::stop() {
    stopPrimary();
    // Without the wish for previews updateThumbnails() ends them all. A second call finds no
    // primary and no previews, so teardown may repeat it.
    sendsThumbnails_ = false;
    updateThumbnails();
}

}  // namespace amberglade::session

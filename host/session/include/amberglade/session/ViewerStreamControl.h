#pragma once

#include "amberglade/core/BlockingWorker.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/session/StreamControl.h"
#include "amberglade/session/StreamPipeline.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace amberglade::session {

// The streams of a trusted Viewer: one primary pipeline for the display it watches and, while it
// wants them, one thumbnail pipeline per display. Every call comes on the server queue, which is
// the only place this object's state is touched. Making a pipeline (asking the display server for
// the display's refresh rate, opening the encoder) and starting, moving, re-filtering and stopping
// captures block, so they run on two workers, one for the primary pipeline and one for the
// previews, and come back only by a hop to the server queue, which then checks that the stream is
// still wanted. The primary's work runs one job at a time in the order it was asked for; a change
// still waiting is replaced by a newer one of its kind, so however fast the Viewer switches, its
// streams hold at most two threads and one waiting change of each kind.
// A worker that cannot get a thread is reported as the work it could not do failing.
class ViewerStreamControl final : public StreamControl, public std::enable_shared_from_this<ViewerStreamControl> {
public:
    // Builds a pipeline with its capture and first encoder; throws `VideoEncoderError`.
    using PipelineMaker = std::function<std::shared_ptr<StreamPipeline>(StreamPipeline::Setup setup)>;
    // The frame-rate limit of a display for the Viewer's wish.
    using FrameRateLimiter = StreamPipeline::FrameRateLimiter;

    // A capture that stops is started again this long after, once in `restartWindow`.
    static constexpr Duration restartDelay = std::chrono::seconds(1);
    static constexpr Duration restartWindow = std::chrono::seconds(30);

    // `startThread` starts the workers' threads (empty: plain threads).
    static std::shared_ptr<ViewerStreamControl> make(Session session, PipelineMaker makePipeline,
                                                     FrameRateLimiter frameRateLimit = {},
                                                     BlockingWorker::ThreadStarter startThread = {});
    // Pipelines of the platform's capture and encoders, sending on the session's connection.
    static PipelineMaker systemPipelines(std::shared_ptr<transport::MessageSession> connection, Runtime& runtime);

    ~ViewerStreamControl() override;

    void selectDisplay(std::uint32_t displayID) override;
    void resumed() override;
    void setSendsThumbnails(bool enabled) override;
    void setQuality(QualityMode mode) override;
    void setSendsAudio(bool enabled) override;
    void setDecodesFullColor(bool enabled) override { decodesFullColor_ = enabled; }
    void setViewerFrameRate(int framesPerSecond) override { viewerFrameRate_ = framesPerSecond; }
    void requestKeyframe() override;
    void acknowledge(std::uint64_t sequence) override;
    void displaysChanged(const std::vector<DisplayInfo>& displays) override;
    void setExcludedWindows(const std::set<std::uint32_t>& windowIDs, std::function<void()> then) override;
    void stop() override;
    std::optional<std::uint32_t> streamingDisplayID() const override { return streamingDisplayID_; }

    // The primary pipeline and the thumbnail pipelines by display id, for looking at.
    const std::shared_ptr<StreamPipeline>& primary() const { return pipeline_; }
    std::map<std::uint32_t, std::shared_ptr<StreamPipeline>> thumbnails() const;

private:
    // A pipeline made on a worker: it exists there before the server queue hears of it, so that
    // worker's later jobs for it find it here. Touched on that worker only; empty when the
    // pipeline could not be made or its making never ran.
    struct Made {
        std::shared_ptr<StreamPipeline> pipeline;
    };

    struct Thumbnail {
        std::shared_ptr<Made> made;
        // Once the server queue heard that it was made.
        std::shared_ptr<StreamPipeline> pipeline;
        DisplayInfo display;
    };

    ViewerStreamControl(Session session, PipelineMaker makePipeline, FrameRateLimiter frameRateLimit,
                        BlockingWorker::ThreadStarter startThread);

    SerialQueue& queue() const;
    const DisplayInfo* findDisplay(std::uint32_t displayID) const;

    void startPrimary(const DisplayInfo& display);
    // The hops back from the primary's making.
    void primaryMade(const std::shared_ptr<Made>& made, const std::shared_ptr<StreamPipeline>& pipeline);
    void primaryNotMade(const std::shared_ptr<Made>& made, const std::string& reason);
    void stopPrimary();
    // Runs `operation` on the primary pipeline after the primary's earlier work, in place of a
    // `change` of the same kind still waiting; a failure comes back to `captureMoveFailed`.
    void chain(const std::string& change, std::function<void(StreamPipeline&)> operation);
    void captureStartFailed(const std::exception_ptr& error, const std::shared_ptr<Made>& made);
    void captureMoveFailed(const std::exception_ptr& error, const std::shared_ptr<Made>& made);
    void pipelineStopped(const std::shared_ptr<StreamPipeline>& pipeline, bool atTheMac);
    void restartAfterStop(const std::shared_ptr<StreamPipeline>& stopped, std::uint32_t displayID);

    void updateThumbnails();
    void startThumbnail(const DisplayInfo& display);
    void thumbnailMade(std::uint32_t displayID, const std::shared_ptr<Made>& made,
                       const std::shared_ptr<StreamPipeline>& pipeline);
    void thumbnailNotMade(std::uint32_t displayID, const std::shared_ptr<Made>& made);
    // On `worker`, after its earlier work (which made the pipeline); nothing waits for it.
    static void stopCapture(BlockingWorker& worker, std::shared_ptr<Made> made);

    Session session_;
    const PipelineMaker makePipeline_;
    const FrameRateLimiter frameRateLimit_;

    std::vector<DisplayInfo> displays_;
    std::set<std::uint32_t> excludedWindowIDs_;
    // The primary stream from its start until its stop, whether or not its pipeline is made yet.
    std::shared_ptr<Made> primary_;
    // The primary pipeline, once the server queue heard that it was made.
    std::shared_ptr<StreamPipeline> pipeline_;
    // The primary stream whose capture could not start, if it still is the primary one.
    std::weak_ptr<Made> failedStart_;
    std::optional<std::uint32_t> streamingDisplayID_;
    std::map<std::uint32_t, Thumbnail> thumbnails_;
    bool sendsThumbnails_ = false;
    bool isPaused_ = false;
    std::optional<Duration> lastRestart_;
    QualityMode quality_ = QualityMode::automatic;
    bool sendsAudio_ = false;
    bool decodesFullColor_ = false;
    int viewerFrameRate_ = 60;

    // Makes the primary pipeline, starts, moves, re-filters and stops its capture, and stops a
    // replaced one.
    BlockingWorker primaryWork_;
    // Previews are made, start and stop beside the primary's work, never behind it.
    BlockingWorker previewWork_;
};

}  // namespace amberglade::session

#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/core/Task.h"
#include "amberglade/session/StreamControl.h"
#include "amberglade/session/StreamPipeline.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace amberglade {

// The streams of a trusted Viewer: one primary pipeline for the display it watches and, while it
// wants them, one thumbnail pipeline per display. Every call comes on the server queue, which is
// the only place this object's state is touched. Starting, moving, re-filtering and stopping
// captures block, so they run as tasks that come back only by a hop to the server queue; the
// reconfigurations of the primary pipeline are chained so that they never overlap.
class ViewerStreamControl final : public StreamControl, public std::enable_shared_from_this<ViewerStreamControl> {
public:
    // Builds a pipeline with its capture and first encoder; throws `VideoEncoderError`.
    using PipelineMaker = std::function<std::shared_ptr<StreamPipeline>(StreamPipeline::Setup setup)>;
    // The frame-rate limit of a display for the Viewer's wish.
    using FrameRateLimiter = StreamPipeline::FrameRateLimiter;

    // A capture that stops is started again this long after, once in `restartWindow` seconds.
    static constexpr double restartDelay = 1.0;
    static constexpr double restartWindow = 30.0;

    static std::shared_ptr<ViewerStreamControl> make(Session session, PipelineMaker makePipeline,
                                                     FrameRateLimiter frameRateLimit = {});
    // Pipelines of the platform's capture and encoders, sending on the session's connection.
    static PipelineMaker systemPipelines(std::shared_ptr<MessageSession> connection, Runtime& runtime);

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
    struct Thumbnail {
        std::shared_ptr<StreamPipeline> pipeline;
        DisplayInfo display;
    };

    ViewerStreamControl(Session session, PipelineMaker makePipeline, FrameRateLimiter frameRateLimit);

    SerialQueue& queue() const;
    double uptime() const;
    const DisplayInfo* findDisplay(std::uint32_t displayID) const;

    void startPrimary(const DisplayInfo& display);
    void stopPrimary();
    // Runs `operation` on the pipeline after every earlier chained task; a failure comes back
    // to `captureMoveFailed`.
    void chain(std::function<void(StreamPipeline&)> operation);
    void captureMoveFailed(const std::exception_ptr& error, const std::shared_ptr<StreamPipeline>& pipeline);
    void pipelineStopped(const std::shared_ptr<StreamPipeline>& pipeline, bool atTheMac);
    void restartAfterStop(const std::shared_ptr<StreamPipeline>& stopped, std::uint32_t displayID);

    void updateThumbnails();
    void startThumbnail(const DisplayInfo& display);

    Session session_;
    const PipelineMaker makePipeline_;
    const FrameRateLimiter frameRateLimit_;

    std::vector<DisplayInfo> displays_;
    std::set<std::uint32_t> excludedWindowIDs_;
    std::shared_ptr<StreamPipeline> pipeline_;
    // The primary pipeline whose capture could not start, if it still is the primary one.
    std::weak_ptr<StreamPipeline> failedStart_;
    std::optional<std::uint32_t> streamingDisplayID_;
    std::shared_ptr<Task> lastSwitch_;
    std::map<std::uint32_t, Thumbnail> thumbnails_;
    bool sendsThumbnails_ = false;
    bool isPaused_ = false;
    std::optional<double> lastRestart_;
    QualityMode quality_ = QualityMode::automatic;
    bool sendsAudio_ = false;
    bool decodesFullColor_ = false;
    int viewerFrameRate_ = 60;
};

}  // namespace amberglade

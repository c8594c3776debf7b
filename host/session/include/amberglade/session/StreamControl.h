#pragma once

#include "amberglade/protocol/Message.h"
#include "amberglade/session/StreamAdaptation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace amberglade::transport {
class MessageSession;
}  // namespace amberglade::transport

namespace amberglade::session {

class AudioSender;

// The video half of a trusted Viewer's session: which displays are streamed, how, and with which
// windows left out. A session makes one when it becomes trusted and hands it the Viewer's stream
// messages; every call comes on the server queue. This base streams nothing and only answers the
// completion of `setExcludedWindows`, so a session works before any pipeline does.
class StreamControl {
public:
    // What stream control reaches of its session.
    struct Session {
        std::shared_ptr<transport::MessageSession> connection;
        std::shared_ptr<AudioSender> audio;
        std::vector<DisplayInfo> displays;
        std::set<std::uint32_t> excludedWindowIDs;
        // The primary stream's status; may be called on any queue.
        std::function<void(const StreamStatus&)> streaming;
        // Capture stopped for good: the session pauses and tells the Viewer `detail` (code 9). Call
        // on the server queue, after the streams are stopped; while paused no stream may start
        // until `resumed`.
        std::function<void(const std::string& detail)> pause;
    };
    using Factory = std::function<std::shared_ptr<StreamControl>(Session session)>;

    virtual ~StreamControl() = default;

    virtual void selectDisplay(std::uint32_t /*displayID*/) {}
    // The session's pause ended; thumbnails come back if they are wanted.
    virtual void resumed() {}
    virtual void setSendsThumbnails(bool /*enabled*/) {}
    virtual void setQuality(QualityMode /*mode*/) {}
    virtual void setSendsAudio(bool /*enabled*/) {}
    // Both count from the next start of the primary stream.
    virtual void setDecodesFullColor(bool /*enabled*/) {}
    virtual void setViewerFrameRate(int /*framesPerSecond*/) {}
    virtual void requestKeyframe() {}
    virtual void acknowledge(std::uint64_t /*sequence*/) {}
    // After the Viewer was sent the new list.
    virtual void displaysChanged(const std::vector<DisplayInfo>& /*displays*/) {}
    // `then` is called exactly once, once no capture shows those windows any more.
    virtual void setExcludedWindows(const std::set<std::uint32_t>& /*windowIDs*/, std::function<void()> then) {
        then();
    }
    // The session ended: every stream stops. May come more than once.
    virtual void stop() {}
    // The display the primary stream shows or is to show.
    virtual std::optional<std::uint32_t> streamingDisplayID() const { return std::nullopt; }
};

}  // namespace amberglade::session

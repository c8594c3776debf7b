/*
 * Runs the screen and sound capture for an owner who works on a serial queue. The current stream,
 * display, excluded windows and stopped flag are shared state that is read and changed on that
 * queue, while slow work such as opening connections, starting streams and joining their threads
 * happens outside it. A stream's frames and errors arrive on its own thread and are posted to the
 * queue, where `didOutput` and `didStop` pass them to the owner's handlers. Once `stop` has run, a
 * later `start` does nothing.
 */
#include "amberglade/desktop/ScreenCapture.h"

#include <utility>

#include "amberglade/core/Log.h"
#include "amberglade/core/OnFailure.h"
#include "amberglade/core/WhileAlive.h"

#include "capture/MonitorArea.h"
#include "capture/X11CaptureStream.h"
#include "x11/X11Connection.h"

namespace amberglade::desktop {
namespace {

// The ids in the set that name a window now, in ascending order.
std::vector<std::uint32_t> existingWindows(const X11Connection& connection, const std::set<std::uint32_t>& ids) {
    // The requests all go out before the first answer is awaited, so many windows cost about one
    // round trip rather than one each.
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(ids.size());
    for (const std::uint32_t id : ids) cookies.push_back(xcb_get_window_attributes(connection.raw(), id));
    std::vector<std::uint32_t> windows;
    // A set iterates in the same order both times, so the cookies line up with their ids.
    auto cookie = cookies.begin();
    for (const std::uint32_t id : ids) {
        if (connection.wait(xcb_get_window_attributes_reply, *cookie++)) windows.push_back(id);
    }
    // A broken connection also yields no replies, which would otherwise look as if the windows
    // were gone.
    if (connection.hasFailed())
        throw X11Error(X11Error::Kind::requestFailed, "Looking windows up failed: the X connection broke");
    return windows;
}

}  // namespace

std::shared_ptr<ScreenCapturer> makeScreenCapturer(SerialQueue& queue, bool showsCursor,
                                                   ScreenCapturer::AudioHandler onAudio) {
    std::shared_ptr<ScreenCapture> capture = ScreenCapture::make(queue, showsCursor);
    if (onAudio) capture->setAudioHandler(std::move(onAudio));
    return capture;
}

// The capture has to be owned by a shared pointer, because `makeStream` calls `weak_from_this`.
std::shared_ptr<ScreenCapture> ScreenCapture::make(SerialQueue& queue, bool showsCursor) {
    return std::shared_ptr<ScreenCapture>(new ScreenCapture(queue, showsCursor));
}

ScreenCapture::ScreenCapture(SerialQueue& queue, bool showsCursor) : queue_(queue), showsCursor_(showsCursor) {}

ScreenCapture::~ScreenCapture() {
    // Nothing else can reach the capture any more, so its stream is read without the queue.
    if (stream_) stream_->stop();
    if (sound_) sound_->stop();
}

// Reuses the stored connection until it fails. Opening a new one happens between the two queue
// steps, so the queue is not held up meanwhile.
std::shared_ptr<X11Connection> ScreenCapture::connection() {
    std::shared_ptr<X11Connection> connection;
    queue_.sync([&] { connection = connection_; });
    if (connection && !connection->hasFailed()) return connection;
    connection = X11Connection::open();
    queue_.sync([&] { connection_ = connection; });
    return connection;
}

ScreenCapture::Display ScreenCapture::display(std::uint32_t displayID) {
    const std::shared_ptr<X11Connection> connection = this->connection();
    requireRandrMonitors(*connection);
    const std::optional<CaptureArea> area = monitorArea(*connection, askForMonitors(*connection), displayID);
    if (!area) throw CaptureError(CaptureError::Kind::displayNotFound);
    return Display{displayID, area->x, area->y, area->width, area->height};
}

std::shared_ptr<X11CaptureStream> ScreenCapture::makeStream(std::uint32_t displayID, const Settings& settings) {
    std::vector<std::uint32_t> excluded;
    queue_.sync([&] { excluded = excludedWindows_; });
    // The stream's thread only posts to the queue, so the capture may end on any thread but that one.
    const std::weak_ptr<ScreenCapture> weak = weak_from_this();
    // The handlers keep a reference to the queue itself, so the queue must outlive the stream.
    SerialQueue& queue = queue_;
    return std::make_shared<X11CaptureStream>(
        X11CaptureStream::Filter{displayID, std::move(excluded)},
        X11CaptureStream::Configuration{settings.size, settings.frameRate, showsCursor_, settings.fullColor},
        [weak, &queue](const PixelBuffer& frame, std::uint64_t captureTime) {
            queue.async(whileAlive(weak, &ScreenCapture::didOutput, frame, captureTime));
        },
        [weak, &queue](std::exception_ptr error) { queue.async(whileAlive(weak, &ScreenCapture::didStop, error)); });
}

// Other methods read `sound_` without going through the queue, so this belongs before the capture
// is in use. Until it is called, `start` runs without sound and `setCapturesAudio` throws.
void ScreenCapture::setAudioHandler(AudioHandler handler, const SoundCapturerFactory& makeSound) {
    sound_ = makeSound(
        std::move(handler),
        [](const SoundCapturer::CaptureError& error) {
            Log::capture().error("The sound capture stopped: {}", error.what());
        },
        queue_.runtime());
}

void ScreenCapture::startSound() {
    // A failure to start the sound is only logged; the picture goes on without it.
    sound_->start([](std::optional<SoundCapturer::CaptureError> error) {
        if (error) Log::capture().error("The sound capture failed to start: {}", error->what());
    });
}

void ScreenCapture::start(std::uint32_t displayID, StreamSize size, int frameRate, bool capturesAudio, bool fullColor) {
    const Display found = display(displayID);
    const Settings settings{size, frameRate, fullColor};
    const std::shared_ptr<X11CaptureStream> stream = makeStream(found.id, settings);

    // The stream is in place before its first grab: the owner's word that it is ready for the next
    // frame goes to `stream_`, and a word lost to the stream before would leave this one waiting for
    // good.
    const bool withSound = capturesAudio && sound_;
    bool stoppedMeanwhile = false;
    std::shared_ptr<X11CaptureStream> previous;
    std::optional<std::uint32_t> previousDisplayID;
    // Checking the flag and putting the stream in place are one step on the queue, so a `stop`
    // either comes first and prevents the start or finds the new stream to stop.
    queue_.sync([&] {
        stoppedMeanwhile = isStopped_;
        if (stoppedMeanwhile) return;
        previous = std::exchange(stream_, stream);
        previousDisplayID = std::exchange(displayID_, found.id);
        capturesAudio_ = withSound;
    });
    if (stoppedMeanwhile) return;
    {
        // If the start throws, the previous stream, which is still running, is put back. The
        // comparison leaves `stream_` alone when another call has replaced or cleared it by then.
        OnFailure keepPrevious([&] {
            queue_.sync([&] {
                if (stream_ != stream) return;
                stream_ = previous;
                displayID_ = previousDisplayID;
            });
        });
        stream->start();
    }
    // The previous stream ends only after the new one has started, and outside the queue because
    // stopping waits for its thread.
    if (previous) previous->stop();
    if (withSound) startSound();
}

// Keeps the running stream and its thread and only changes what they capture. Without a stream
// this throws `notRunning` before the display is looked up.
void ScreenCapture::switchDisplay(std::uint32_t displayID, StreamSize size, int frameRate, bool fullColor) {
    std::shared_ptr<X11CaptureStream> stream;
    queue_.sync([&] { stream = stream_; });
    if (!stream) throw CaptureError(CaptureError::Kind::notRunning);
    const Display found = display(displayID);

    std::vector<std::uint32_t> excluded;
    queue_.sync([&] { excluded = excludedWindows_; });
    stream->update(X11CaptureStream::Filter{found.id, std::move(excluded)},
                   X11CaptureStream::Configuration{size, frameRate, showsCursor_, fullColor});
    // Recorded only after the stream took the change, so an `update` that throws leaves the old
    // display in place.
    queue_.sync([&] { displayID_ = found.id; });
}

// Ids that name no window now are dropped from the list; an empty set clears it without asking the
// X server.
void ScreenCapture::setExcludedWindows(const std::set<std::uint32_t>& windowIDs) {
    std::vector<std::uint32_t> windows;
    if (!windowIDs.empty()) windows = existingWindows(*connection(), windowIDs);

    std::shared_ptr<X11CaptureStream> stream;
    std::optional<std::uint32_t> displayID;
    queue_.sync([&] {
        // Stored before the display is looked up, so the list is kept for the next start even if
        // that lookup throws.
        excludedWindows_ = windows;
        stream = stream_;
        displayID = displayID_;
    });
    // Without a stream the list waits for the start.
    if (!stream || !displayID) return;
    const Display found = display(*displayID);
    stream->updateContentFilter(X11CaptureStream::Filter{found.id, std::move(windows)});
}

std::vector<std::uint32_t> ScreenCapture::excludedWindows() {
    std::vector<std::uint32_t> windows;
    queue_.sync([&] { windows = excludedWindows_; });
    return windows;
}

void ScreenCapture::setCapturesAudio(bool capturesAudio) {
    if (!sound_) throw CaptureError(CaptureError::Kind::notRunning);
    bool running = false;
    bool changes = false;
    // Comparing and recording happen in one queue step, so two calls asking for the same setting
    // start or stop the sound once.
    queue_.sync([&] {
        running = stream_ != nullptr;
        changes = running && capturesAudio_ != capturesAudio;
        if (changes) capturesAudio_ = capturesAudio;
    });
    if (!running) throw CaptureError(CaptureError::Kind::notRunning);
    if (!changes) return;
    if (capturesAudio) {
        startSound();
    } else {
        sound_->stop();
    }
}

void ScreenCapture::stop() {
    std::shared_ptr<X11CaptureStream> stream;
    queue_.sync([&] {
        // Nothing in this class sets the flag back, so a stopped capture stays stopped.
        isStopped_ = true;
        stream = std::exchange(stream_, nullptr);
    });
    if (stream) stream->stop();
    if (sound_) sound_->stop();
}

void ScreenCapture::readyForNextFrame() {
    // Reads `stream_` directly, which relies on the caller being on the queue.
    if (stream_) stream_->readyForNextFrame();
}

void ScreenCapture::didOutput(const PixelBuffer& frame, std::uint64_t captureTime) {
    // A frame posted before `stop` can still be waiting in the queue afterwards; it is dropped
    // here.
    if (isStopped_ || !onFrame_) return;
    onFrame_(frame, captureTime);
}

void ScreenCapture::didStop(std::exception_ptr error) {
    if (isStopped_ || !onStop_) return;
    onStop_(std::move(error), false);
}

}  // namespace amberglade::desktop

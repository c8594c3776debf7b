/*
 * Watches one monitor from a thread of its own and hands a frame to the sink when the picture
 * changed and the owner is ready for one. Callers on other threads only set fields under `mutex_`
 * and write to an eventfd; the loop copies those fields each round, drains the X events, then
 * looks, checks the monitor's place or sleeps. After a frame is handed over, no look follows until
 * `readyForNextFrame`. An error on the thread ends the loop and reaches the stop sink, unless a
 * stop was already requested.
 */
#include "capture/X11CaptureStream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "amberglade/core/Clock.h"
#include "amberglade/desktop/ScreenCapture.h"
#include "capture/CursorOverlay.h"
#include "capture/DamageTracker.h"
#include "capture/LookPacing.h"
#include "capture/MonitorArea.h"
#include "capture/MonitorGrabber.h"

namespace amberglade::desktop {
namespace {

// RandR sends no event when a monitor is added, moved or removed, so while the screen is still
// the monitor's place is read at this pace (ns).
constexpr std::uint64_t areaCheckInterval = 250'000'000;

void validate(const X11CaptureStream::Configuration& configuration) {
    if (configuration.size.width < 1 || configuration.size.height < 1) {
        throw std::invalid_argument("A capture needs a size of at least 1 × 1");
    }
    // The loop divides by the frame rate, so 0 must not get through.
    if (configuration.frameRate < 1) throw std::invalid_argument("A capture needs a frame rate of at least 1");
}

}  // namespace

// What the stream's thread alone touches.
class X11CaptureStream::Loop {
public:
    Loop(std::shared_ptr<X11Connection> connection, Filter filter, Configuration configuration)
        : connection_(std::move(connection)),
          damage_(connection_),
          grabber_(connection_),
          filter_(std::move(filter)),
          configuration_(configuration) {}

    void run(X11CaptureStream& stream);

private:
    // Two questions sent but not yet answered; `visibleArea` collects both answers, so each
    // request serves for one call.
    struct PlaceRequest {
        xcb_randr_get_monitors_cookie_t monitors;
        xcb_get_geometry_cookie_t root;
    };

    bool takeChanges(X11CaptureStream& stream);
    void readEvents();
    void waitForNews(std::uint64_t nanoseconds, int wakeFd) const;
    PlaceRequest askForPlace() const;
    CaptureArea visibleArea(const PlaceRequest& request);
    bool cursorChanged(const std::optional<CapturedCursor>& cursor, const CaptureArea& area) const;
    void look(std::uint64_t now, X11CaptureStream& stream);

    // Declared first because `damage_` and `grabber_` are built from this member, after the
    // constructor's parameter has been moved from.
    std::shared_ptr<X11Connection> connection_;
    DamageTracker damage_;
    MonitorGrabber grabber_;
    Filter filter_;
    Configuration configuration_;

    // The next look grabs a frame even without damage: at the start, after a change of settings
    // and when the monitor moved.
    bool needsFrame_ = true;
    // Damage that comes while the owner is busy waits in the server's record for the next look.
    bool ownerReady_ = true;
    // Absent until the first look, which therefore happens at once.
    std::optional<std::uint64_t> lastLook_;
    std::uint64_t nextAreaCheck_ = 0;
    // Absent at first, so the first area read counts as a change.
    std::optional<CaptureArea> lastArea_;
    // The pointer as it was in the last frame handed over, for comparison with the pointer now.
    std::optional<CapturedCursor> shownCursor_;
};

void X11CaptureStream::Loop::run(X11CaptureStream& stream) {
    try {
        while (takeChanges(stream)) {
            readEvents();
            const std::uint64_t now = uptimeNanoseconds();
            const std::uint64_t interval = 1'000'000'000ull / static_cast<std::uint64_t>(configuration_.frameRate);
            // Without damage nothing is grabbed; the pointer, which draws no damage, is asked each interval.
            const bool wantsLook = ownerReady_ && (needsFrame_ || damage_.hasDamage() || configuration_.showsCursor);
            // At 60 frames a second the interval is 16,666,666 ns; after a look at 40,000,000 the
            // next may come at (2 + 1) × 16,666,666 = 49,999,998.
            const std::uint64_t lookAt = lastLook_ ? nextLookAt(*lastLook_, interval) : now;
            if (wantsLook && now >= lookAt) {
                lastLook_ = now;
                // A look reads the monitor's place as well, so the separate check is put off by a
                // full interval.
                nextAreaCheck_ = now + areaCheckInterval;
                look(now, stream);
            } else if (now >= nextAreaCheck_) {
                nextAreaCheck_ = now + areaCheckInterval;
                // The returned area is not needed: the call sets `needsFrame_` when the monitor
                // moved and throws when it is gone.
                visibleArea(askForPlace());
            } else {
                // Both times lie after `now` in this branch, so the unsigned subtraction cannot
                // wrap. Nothing since `readEvents` has awaited a reply, which could have moved
                // events from the socket into xcb's queue, where the poll would not notice them.
                waitForNews((wantsLook ? std::min(lookAt, nextAreaCheck_) : nextAreaCheck_) - now, stream.wakeFd_);
            }
        }
    } catch (...) {
        stream.didEnd(std::current_exception());
    }
}

bool X11CaptureStream::Loop::takeChanges(X11CaptureStream& stream) {
    const std::lock_guard lock(stream.mutex_);
    if (stream.stopRequested_) return false;
    // Several updates between two rounds collapse into one, and the latest values win.
    if (stream.changed_) {
        filter_ = stream.filter_;
        configuration_ = stream.configuration_;
        stream.changed_ = false;
        needsFrame_ = true;
    }
    ownerReady_ = stream.ownerReady_;
    return true;
}

void X11CaptureStream::Loop::readEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->raw())) {
        damage_.handle(*event);
        std::free(event);
    }
    // `xcb_poll_for_event` returns null both when no event is left and when the connection broke,
    // so the two are told apart here.
    if (connection_->hasFailed()) throw X11Error(X11Error::Kind::requestFailed, "The X server went away");
}

void X11CaptureStream::Loop::waitForNews(std::uint64_t nanoseconds, int wakeFd) const {
    pollfd sources[2] = {{xcb_get_file_descriptor(connection_->raw()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const timespec timeout{static_cast<time_t>(nanoseconds / 1'000'000'000),
                           static_cast<long>(nanoseconds % 1'000'000'000)};
    // A timeout, an interruption or X traffic simply returns; the loop works out anew what is due.
    if (::ppoll(sources, 2, &timeout, nullptr) > 0 && (sources[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        // Reading resets the eventfd's counter, so several wakes count as one. Left unread, it
        // would make the following polls return immediately.
        [[maybe_unused]] const ssize_t ignored = ::read(wakeFd, &count, sizeof count);
    }
}

X11CaptureStream::Loop::PlaceRequest X11CaptureStream::Loop::askForPlace() const {
    return PlaceRequest{askForMonitors(*connection_), xcb_get_geometry(connection_->raw(), connection_->root())};
}

CaptureArea X11CaptureStream::Loop::visibleArea(const PlaceRequest& request) {
    const std::optional<CaptureArea> monitor = monitorArea(*connection_, request.monitors, filter_.displayID);
    // Awaited before the monitor is judged, so a display that was not found leaves no reply
    // uncollected.
    const auto root = connection_->wait(xcb_get_geometry_reply, request.root);
    if (!monitor) throw ScreenCapture::CaptureError(ScreenCapture::CaptureError::Kind::displayNotFound);
    if (!root) throw X11Error(X11Error::Kind::requestFailed, "Reading the screen's size failed");
    // A monitor may reach past the screen; only the part on it can be grabbed.
    const CaptureArea visible = monitor->intersection(CaptureArea{0, 0, root->width, root->height});
    if (visible != lastArea_) {
        lastArea_ = visible;
        needsFrame_ = true;
    }
    return visible;
}

// A pointer outside the area counts as not shown: moving about there needs no frame, while leaving
// the area needs one more to remove it from the picture.
bool X11CaptureStream::Loop::cursorChanged(const std::optional<CapturedCursor>& cursor, const CaptureArea& area) const {
    const bool wasShown = shownCursor_ && !shownCursor_->bounds.intersection(area).isEmpty();
    const bool isShown = cursor && !cursor->bounds.intersection(area).isEmpty();
    if (wasShown != isShown) return true;
    // When `isShown` holds here, the pointer was shown before too, so `shownCursor_` has a value.
    return isShown && cursor->differsFrom(*shownCursor_);
}

void X11CaptureStream::Loop::look(std::uint64_t now, X11CaptureStream& stream) {
    // Every question goes out before the first answer is awaited: one round trip.
    const PlaceRequest place = askForPlace();
    std::optional<xcb_xfixes_fetch_region_cookie_t> damage;
    // Taken before the grab, so anything drawn after the taking makes new damage and leads to
    // another look rather than being lost.
    if (damage_.hasDamage()) damage = damage_.take();
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorRequest;
    if (configuration_.showsCursor) cursorRequest = askForCursorImage(*connection_);

    const CaptureArea area = visibleArea(place);
    if (damage && damage_.touches(*damage, area)) needsFrame_ = true;
    std::optional<CapturedCursor> cursor;
    if (cursorRequest) {
        cursor = cursorImage(*connection_, *cursorRequest);
        if (cursorChanged(cursor, area)) needsFrame_ = true;
    }
    // Damage elsewhere on the screen ends here without a grab. With an empty area `needsFrame_`
    // stays set, so a frame follows once part of the monitor is visible.
    if (!needsFrame_ || area.isEmpty()) return;

    std::optional<PixelBuffer> frame = grabber_.grab(area, configuration_.size, cursor ? &*cursor : nullptr);
    // Without a frame (all still in use, or the screen changed under the grab) the next look tries again.
    if (!frame) return;
    needsFrame_ = false;
    ownerReady_ = false;
    shownCursor_ = std::move(cursor);
    stream.handOver(*frame, now);
}

X11CaptureStream::X11CaptureStream(Filter filter, Configuration configuration, FrameSink onFrame, StopSink onStop)
    : onFrame_(std::move(onFrame)), onStop_(std::move(onStop)), filter_(filter), configuration_(configuration) {
    // Checked before the connection is opened. Problems found in this constructor throw to the
    // caller, not through the stop sink.
    validate(configuration);
    connection_ = X11Connection::open();
    requireRandrMonitors(*connection_);
    requireDamage(*connection_);
    requireXFixes(*connection_);
    loop_ = std::make_unique<Loop>(connection_, std::move(filter), configuration);
    // Non-blocking, so neither a wake nor the loop's read can get stuck on the descriptor.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

X11CaptureStream::~X11CaptureStream() {
    // The thread has to be joined before its wake descriptor is closed.
    stop();
    ::close(wakeFd_);
}

void X11CaptureStream::start() {
    // A second start is ignored while the thread is unjoined, even if its loop has ended. After
    // `stop` a new thread would end at once, as the stop request stays set.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { loop_->run(*this); });
}

void X11CaptureStream::update(const Filter& filter, const Configuration& configuration) {
    // Invalid settings throw before anything is changed, so the stream goes on with its old ones.
    validate(configuration);
    {
        const std::lock_guard lock(mutex_);
        throwIfEnded();
        filter_ = filter;
        configuration_ = configuration;
        changed_ = true;
    }
    wake();
}

void X11CaptureStream::updateContentFilter(const Filter& filter) {
    {
        const std::lock_guard lock(mutex_);
        throwIfEnded();
        filter_ = filter;
        changed_ = true;
    }
    wake();
}

void X11CaptureStream::readyForNextFrame() {
    {
        const std::lock_guard lock(mutex_);
        // Stays set until the next frame is handed over, so repeated calls allow one frame, not
        // several.
        ownerReady_ = true;
    }
    wake();
}

void X11CaptureStream::stop() {
    {
        const std::lock_guard lock(mutex_);
        // Set before the wake, so the woken loop finds the request.
        stopRequested_ = true;
    }
    wake();
    // Waits for the loop to finish, so this must not run on the stream's own thread, for example
    // directly inside a sink.
    if (thread_.joinable()) thread_.join();
}

void X11CaptureStream::handOver(const PixelBuffer& frame, std::uint64_t captureTime) {
    // Used up before the owner can see the frame, so its answer to this one is never lost.
    {
        const std::lock_guard lock(mutex_);
        ownerReady_ = false;
    }
    // Called without the lock, so the sink may answer with `readyForNextFrame`, which takes the
    // same mutex.
    onFrame_(frame, captureTime);
}

void X11CaptureStream::didEnd(std::exception_ptr error) {
    {
        const std::lock_guard lock(mutex_);
        // An error that comes after a stop request is not reported, since the owner already
        // expects the end.
        if (stopRequested_) return;
        ended_ = true;
    }
    onStop_(std::move(error));
}

// Reads both flags without locking, so the caller must hold `mutex_`.
void X11CaptureStream::throwIfEnded() const {
    if (ended_ || stopRequested_) throw ScreenCapture::CaptureError(ScreenCapture::CaptureError::Kind::notRunning);
}

// The counter keeps a wake that comes before the loop waits, so its next poll returns at once
// instead of sleeping through the change.
void X11CaptureStream::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace amberglade::desktop

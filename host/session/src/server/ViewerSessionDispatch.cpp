/*
 * Routes each Viewer message and carries out what it asks. Before trust, dispatch() lets through a
 * first Hello and one pair request at a time; after it, dispatchTrusted() picks a branch by
 * payload type and passes the work to the streams, the file exchange, the input controller or the
 * session's owner. While sharing is paused, input, shortcuts, clipboard content and file offers
 * are held back until the Viewer selects a display. A shortcut is pressed through timed queue
 * jobs, followed by two looks for the window it opened, so the stream can move to that display.
 */
#include "amberglade/session/ViewerSession.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"
#include "amberglade/protocol/Keys.h"
#include "amberglade/session/FileExchange.h"
#include "amberglade/session/InputController.h"

#include <algorithm>

namespace amberglade::session {
namespace {

constexpr int lowestViewerFrameRate = 30;
constexpr int highestViewerFrameRate = 120;
// After the chord's last key: when to look for what it opened.
constexpr Duration shortcutFirstLook = std::chrono::milliseconds(350);
constexpr Duration shortcutSecondLook = std::chrono::seconds(1);

// False for a type that is no variant; the specialisation below compares T with each alternative.
template <class T, class Variant>
constexpr bool isAlternativeOf = false;
template <class T, class... Alternatives>
constexpr bool isAlternativeOf<T, std::variant<Alternatives...>> = (std::is_same_v<T, Alternatives> || ...);

// Taken from the InputEvent variant itself, so an alternative added there reaches injectInput()
// without a change to the dispatch, unless an earlier branch already claims it.
template <class T>
constexpr bool isInput = isAlternativeOf<T, InputEvent>;

// Messages about a transfer already under way. They go to an existing exchange and do not open
// one, which is left to FileOffer.
template <class T>
constexpr bool isFileFollowUp = std::is_same_v<T, FileAccept> || std::is_same_v<T, FileChunk> ||
                                std::is_same_v<T, FileCancel> || std::is_same_v<T, FileReceived>;

}  // namespace

// A repeated Hello, or a pair request during a running claim, falls through to the trust check. It
// is dropped there, or matches no branch in dispatchTrusted().
void ViewerSession::dispatch(const Message& message) {
    if (const auto* hello = std::get_if<Hello>(&message); hello && !greeted_) {
        greet(hello->protocolVersion, hello->deviceName);
        return;
    }
    if (const auto* request = std::get_if<PairRequest>(&message); request && greeted_ && !isTrusted_ && !isPairing_) {
        pair(request->proof);
        return;
    }
    if (!isTrusted_) return;
    dispatchTrusted(message);
}

// Relies on trust: becomeTrusted() creates streams_, so the branches use it unchecked. The
// branches are chosen at compile time, the first match winning.
void ViewerSession::dispatchTrusted(const Message& message) {
    std::visit(
        [this](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, SelectDisplay>) {
                // Selecting a display is the one way out of a pause. The pause left no primary
                // stream, so the selection that follows starts a new one.
                resumeIfPaused();
                streams_->selectDisplay(payload.displayID);
            } else if constexpr (std::is_same_v<T, Thumbnails>) {
                streams_->setSendsThumbnails(payload.enabled);
            } else if constexpr (std::is_same_v<T, Quality>) {
                streams_->setQuality(payload.mode);
            } else if constexpr (std::is_same_v<T, Audio>) {
                streams_->setSendsAudio(payload.enabled);
            } else if constexpr (std::is_same_v<T, ClipboardContent>) {
                if (!isPaused_ && payload.fits()) emit(Clipboard{payload});
            } else if constexpr (std::is_same_v<T, LockWhenDone>) {
                setLockWhenDone(payload.enabled);
            } else if constexpr (std::is_same_v<T, amberglade::Privacy>) {
                // Remembered as well as emitted, because end() needs it to say when the blackout
                // must be undone.
                blacksOut_ = payload.enabled;
                Log::security().info("The Viewer asks to black out this computer's screens: {}", payload.enabled);
                emit(Privacy{payload.enabled});
            } else if constexpr (std::is_same_v<T, amberglade::MuteMac>) {
                mutesMac_ = payload.enabled;
                Log::security().info("The Viewer asks to mute this computer: {}", payload.enabled);
                emit(MuteMac{payload.enabled});
            } else if constexpr (std::is_same_v<T, FullColor>) {
                streams_->setDecodesFullColor(payload.enabled);
            } else if constexpr (std::is_same_v<T, RequestKeyframe>) {
                streams_->requestKeyframe();
            } else if constexpr (std::is_same_v<T, FrameAck>) {
                streams_->acknowledge(payload.sequence);
            } else if constexpr (std::is_same_v<T, Ping>) {
                const std::uint64_t now = uptimeNanoseconds();
                send(Pong{payload.id, payload.sentAt, now, now});
            } else if constexpr (std::is_same_v<T, FileOffer>) {
                if (isPaused_) {
                    // Answered with a cancel, so the Viewer is told that the transfer will not go
                    // ahead.
                    send(FileCancel{payload.transferID});
                } else if (const auto& files = openFiles()) {
                    files->handle(payload);
                }
            } else if constexpr (isFileFollowUp<T>) {
                if (files_) files_->handle(payload);
            } else if constexpr (std::is_same_v<T, FrameRate>) {
                // A request for 24 becomes 30, 60 stays 60, and 144 becomes 120.
                streams_->setViewerFrameRate(
                    std::clamp<int>(payload.maximum, lowestViewerFrameRate, highestViewerFrameRate));
            } else if constexpr (isInput<T>) {
                if (!isPaused_) injectInput(payload);
            } else if constexpr (std::is_same_v<T, Shortcut>) {
                if (!isPaused_) pressShortcut(payload.key, payload.modifiers);
            } else if constexpr (std::is_same_v<T, Goodbye>) {
                // Noted before the cancel, so that end() sees it and lets the lock and the undoing
                // follow at once.
                saidGoodbye_ = true;
                connection_->cancel();
            }
            // Everything else is a greeting again or a message only the host sends: dropped.
        },
        message);
}

void ViewerSession::setLockWhenDone(bool locks) {
    locksWhenDone_ = locks;
    Log::security().info("The Viewer asks to lock this computer when it's done: {}", locks);
    // Tells the Viewer now, while it can still be told, and not when the session is over. The wish
    // stays recorded even if access is refused.
    if (locks && !hasInputAccess()) {
        send(ErrorMessage{
            ErrorMessage::Code::inputNotAllowed,
            "This computer can't lock itself for Amberglade yet. On this computer, open Amberglade Host from the "
            "tray and follow its setup checklist.",
            std::nullopt});
    }
}

// Caches the answer so that a burst of pointer events does not ask the system each time. After a
// refusal, events within inputAccessRetry get the cached no, and the first one later asks again.
bool ViewerSession::hasInputAccess() {
    const Duration now = this->now();
    // A grant holds for the rest of the session; a refusal is asked again after a while.
    if (inputAccess_ && (inputAccess_->allowed || now - inputAccess_->checkedAt < inputAccessRetry)) {
        return inputAccess_->allowed;
    }
    const bool allowed = services_.mayPostEvents();
    if (allowed) {
        Log::input().info("Injecting input from the Viewer");
        toldViewerInputIsOff_ = false;
    }
    inputAccess_ = InputAccess{allowed, now};
    return allowed;
}

void ViewerSession::injectInput(const InputEvent& event) {
    if (hasInputAccess()) {
        input_->handle(event);
        return;
    }
    // Refused events are dropped, and the Viewer hears of it once for the whole run, not once per
    // event.
    if (toldViewerInputIsOff_) return;
    toldViewerInputIsOff_ = true;
    Log::input().error("Input ignored: Amberglade Host can't post input events through XTest");
    send(
        ErrorMessage{ErrorMessage::Code::inputNotAllowed,
                     "This computer doesn't let Amberglade Host control it yet. On this computer, open Amberglade Host "
                     "from the tray and follow its setup checklist.",
                     std::nullopt});
}

void ViewerSession::pressShortcut(KeyCode key, KeyModifiers modifiers) {
    Log::input().info("Pressing a shortcut from the Viewer");
    // Taken before the first key is queued, so that windows opened by the chord can be told from
    // those already there.
    const ShortcutFocus::Snapshot before = ShortcutFocus::snapshot(onScreenWindows());
    const std::vector<InputEvent> presses = keyPresses(key, modifiers);
    // Four presses go out at 0, 1, 2 and 3 spacings. The chord then counts as finished at 4
    // spacings, and the looks come 350 ms and 1 s after that.
    for (std::size_t i = 0; i < presses.size(); ++i) {
        connection_->queue().asyncAfter(InputController::shortcutKeySpacing * static_cast<Duration::rep>(i),
                                        [weak = weak_from_this(), press = presses[i]] {
                                            const auto self = weak.lock();
                                            // Checked at each press, since the session may end
                                            // between two keys and teardown has by then released
                                            // the input.
                                            if (self && !self->isOver_) self->injectInput(press);
                                        });
    }
    // A panel may take a moment to appear; the second look catches the slow ones.
    const Duration pressed = InputController::shortcutKeySpacing * static_cast<Duration::rep>(presses.size());
    for (const Duration wait : {shortcutFirstLook, shortcutSecondLook}) {
        connection_->queue().asyncAfter(pressed + wait,
                                        whileAlive(weak_from_this(), &ViewerSession::followShortcut, before));
    }
}

void ViewerSession::followShortcut(const ShortcutFocus::Snapshot& before) {
    if (isOver_ || isPaused_ || !streams_) return;
    const std::optional<std::uint32_t> streaming = streams_->streamingDisplayID();
    if (!streaming) return;
    const std::optional<Point> point =
        ShortcutFocus::focusPoint(before.ids, before.frontmost, onScreenWindows(), ShortcutFocus::ownProcessID());
    if (!point) return;
    // displayPoint() serves here as a test of whether the display contains the point; the first
    // that does is taken.
    const auto display = std::find_if(displays_.begin(), displays_.end(),
                                      [&](const DisplayInfo& candidate) { return candidate.displayPoint(*point); });
    // Also leaves the second look with nothing to do when the first has already switched to that
    // display.
    if (display == displays_.end() || display->id == *streaming) return;
    Log::input().info("Following a shortcut to the display it opened on");
    streams_->selectDisplay(display->id);
}

std::vector<ShortcutFocus::Window> ViewerSession::onScreenWindows() const {
    // Without this service the list is empty, focusPoint() finds nothing, and shortcuts are
    // pressed but not followed.
    return services_.onScreenWindows ? services_.onScreenWindows() : std::vector<ShortcutFocus::Window>{};
}

void ViewerSession::resumeIfPaused() {
    if (!isPaused_) return;
    isPaused_ = false;
    Log::capture().info("The Viewer resumed sharing");
    streams_->resumed();
}

void ViewerSession::pause(const std::string& detail) {
    if (isOver_) return;
    isPaused_ = true;
    // Key releases that arrive during the pause are not injected, so whatever is down now would
    // otherwise stay down.
    input_->releaseAll();
    send(ErrorMessage{ErrorMessage::Code::sharingStopped, detail, std::nullopt});
    emit(Paused{});
}

void ViewerSession::displaysChanged(const std::vector<DisplayInfo>& displays) {
    displays_ = displays;
    input_->update(displays_);
    // Before trust the new list is just kept; becomeTrusted() sends whatever displays_ holds by
    // then.
    if (!isTrusted_) return;
    send(DisplayList{displays_});
    streams_->displaysChanged(displays_);
}

void ViewerSession::setExcludedWindows(const std::set<std::uint32_t>& windowIDs, std::function<void()> then) {
    // Kept for the streams made later by becomeTrusted(). With no stream yet there is nothing to
    // wait for, so the completion runs at once.
    excludedWindowIDs_ = windowIDs;
    if (!streams_) {
        then();
        return;
    }
    streams_->setExcludedWindows(windowIDs, std::move(then));
}

}  // namespace amberglade::session

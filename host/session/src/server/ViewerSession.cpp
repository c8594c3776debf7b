/*
 * Carries one Viewer's connection from greeting to teardown. handle() notes the time of each
 * message and passes it to dispatch(), and greet() then trusts a known key, waits for a pairing
 * proof or closes with a reason. becomeTrusted() is where the streams and the silence watchdog
 * begin, so both depend on it having run. end() answers a connection that closed and close() is
 * the host's own ending; both go through tearDown(). Work that leaves the server queue comes back
 * holding a weak reference, so it does not prolong the session.
 */
#include "amberglade/session/ViewerSession.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"
#include "amberglade/session/AudioSender.h"
#include "amberglade/session/FileExchange.h"
#include "amberglade/session/InputController.h"
#include "amberglade/session/PairingGate.h"

#include <fmt/format.h>

namespace amberglade::session {

using transport::MessageSession;
using transport::TransportError;

namespace {

constexpr std::string_view powerReason = "An Amberglade viewer is watching this computer";
// File chunks wait while this many messages are in flight on the video stream.
constexpr std::int64_t mostVideoSendsBeforeFiles = 2;

ErrorMessage errorMessage(ErrorMessage::Code code, std::string detail,
                          std::optional<VersionRange> supportedVersions = std::nullopt) {
    return ErrorMessage{code, std::move(detail), supportedVersions};
}

}  // namespace

// The session hands out weak_from_this(), which is empty unless a shared_ptr already owns the
// object. Making it here guarantees that owner, and it is also why the constructor must not
// register callbacks of that kind.
std::shared_ptr<ViewerSession> ViewerSession::make(std::shared_ptr<MessageSession> connection, HelloAck identity,
                                                   std::shared_ptr<PairingGate> gate, std::vector<DisplayInfo> displays,
                                                   Handler onEvent, const SessionServices& services) {
    return std::shared_ptr<ViewerSession>(new ViewerSession(std::move(connection), std::move(identity), std::move(gate),
                                                            std::move(displays), std::move(onEvent), services));
}

ViewerSession::ViewerSession(std::shared_ptr<MessageSession> connection, HelloAck identity,
                             std::shared_ptr<PairingGate> gate, std::vector<DisplayInfo> displays, Handler onEvent,
                             const SessionServices& services)
    : connection_(std::move(connection)),
      identity_(std::move(identity)),
      gate_(std::move(gate)),
      onEvent_(std::move(onEvent)),
      services_(services),
      power_(std::string(powerReason), services.displayPower),
      lastHeardAt_(now()),
      displays_(std::move(displays)),
      // On the connection's runtime: what the sender queues holds the connection, so it ends with it.
      audio_(AudioSender::make(connection_, connection_->queue().runtime())) {
    // The lambda keeps a bare pointer into the connection's queue, so the input controller must
    // not outlive the connection. It is given the member displays_ because the parameter was moved
    // from in the initialiser list.
    Clock* clock = &connection_->queue().clock();
    input_ = InputController::make(displays_, services_.makeInputDevice(), [clock] { return clock->now(); });
}

ViewerSession::~ViewerSession() {
    // A tick left in the queue would find its weak reference expired and do nothing; cancelling
    // spares that wake-up.
    if (watchdog_) watchdog_->cancel();
}

Duration ViewerSession::now() const { return connection_->queue().clock().now(); }

void ViewerSession::handle(const MessageSession::Event& event) {
    if (const auto* arrived = std::get_if<MessageSession::Message>(&event)) {
        // Every message is a sign of life, whether or not anything acts on it.
        lastHeardAt_ = now();
        // The longer allowance from allowLongSilence() thus covers one quiet spell: the next
        // message of whatever kind brings back the normal limit.
        silenceAllowed_ = normalSilence;
        dispatch(arrived->message);
    } else if (std::holds_alternative<MessageSession::Ready>(event)) {
        Log::connection().info("Viewer connected");
    } else if (const auto* closed = std::get_if<MessageSession::Closed>(&event)) {
        end(closed->error);
    }
}

// A peer without a key hash counts as unknown. With an invitation open it still receives the
// identity, but it stays untrusted, and pair() refuses it because a claim needs the hash.
void ViewerSession::greet(std::uint16_t protocolVersion, const std::string& deviceName) {
    if (protocolVersion != WireProtocol::version) {
        close(errorMessage(
            ErrorMessage::Code::unsupportedVersion,
            "Amberglade Host and this app use different protocol versions. Update both to the latest version.",
            WireProtocol::supportedVersions));
        return;
    }
    greeted_ = true;
    deviceName_ = Hello::boundedDeviceName(deviceName);
    peerKeyHash_ = connection_->peerKeyHash();
    if (peerKeyHash_ && gate_->isTrusted(*peerKeyHash_)) {
        // Goes out ahead of becomeTrusted(), which sends the display list, so the Viewer learns
        // who answered before it gets anything else.
        send(identity_);
        becomeTrusted();
    } else if (gate_->hasInvitation()) {
        send(identity_);
    } else {
        Log::security().info("Refused a device that isn't paired");
        close(errorMessage(ErrorMessage::Code::notPaired,
                           "This device isn't paired with this computer. On this computer, choose Pair New Device in "
                           "Amberglade Host's tray menu, then scan the code."));
    }
}

// Pairing takes three hops: the claim is checked here, the device is stored on a blocking thread,
// and the claim is settled back on the server queue, where paired() finishes. A proof that yields
// no claim ends the session at once.
void ViewerSession::pair(const Bytes& proof) {
    std::optional<PairingGate::Claim> claim;
    if (peerKeyHash_) claim = gate_->claim(*peerKeyHash_, deviceName_, proof);
    if (!claim) {
        refusePairing();
        return;
    }
    // Makes dispatch() drop further pair requests until paired() clears it, so one session has one
    // claim under way at a time.
    isPairing_ = true;
    // Storing the device writes the keychain, which syncs to disk: on a blocking thread, never on
    // the server queue. The gate settles the claim whether or not the session is still there.
    connection_->queue().runtime().runBlocking(
        [gate = gate_, claim = std::move(*claim), connection = connection_, weak = weak_from_this()] {
            const bool stored = gate->store(claim);
            connection->queue().async([gate, claim, stored, weak] {
                const auto hostProof = gate->settle(claim, stored);
                if (const auto self = weak.lock()) self->paired(hostProof);
            });
        });
}

void ViewerSession::paired(const std::optional<Bytes>& hostProof) {
    isPairing_ = false;
    // The session may have ended while the device was being stored, so this is checked before
    // anything is sent or started.
    if (isOver_) return;
    if (!hostProof) {
        refusePairing();
        return;
    }
    send(PairResult{true, *hostProof});
    becomeTrusted();
}

// The result goes first because close() cancels the connection once its own message is sent.
// Another attempt therefore needs a new connection.
void ViewerSession::refusePairing() {
    send(PairResult{false, {}});
    close(
        errorMessage(ErrorMessage::Code::pairingFailed,
                     "Pairing didn't work. Show a new code on this computer with Pair New Device, and scan it again."));
}

// The order matters: openFiles() returns early unless isTrusted_ is set, and dispatchTrusted()
// uses streams_ without a null check, so streams_ must exist before the next message is handled.
// Windows excluded before this point are handed over in the session description.
void ViewerSession::becomeTrusted() {
    isTrusted_ = true;
    connection_->setTrusted();
    power_.keepDisplayAwake();
    startWatchdog();

    openFiles();

    streams_ = services_.makeStreamControl(StreamControl::Session{
        .connection = connection_,
        .audio = audio_,
        .displays = displays_,
        .excludedWindowIDs = excludedWindowIDs_,
        .streaming = [onEvent = onEvent_](const StreamStatus& status) { onEvent(Streaming{status}); },
        .pause = whileAlive(weak_from_this(), &ViewerSession::pause),
    });

    send(DisplayList{displays_});
    if (auto targets = services_.wakeTargets(); !targets.empty()) send(WakeInfo{std::move(targets)});
    emit(Greeted{deviceName_});
}

// Called on becoming trusted and again for each file offer, so a downloads folder that was missing
// at first can still be picked up later. The result is null while there is no folder. Once made,
// the same exchange is returned, even after the session is over.
const std::shared_ptr<FileExchange>& ViewerSession::openFiles() {
    if (files_ || !isTrusted_ || isOver_) return files_;
    const auto downloads = services_.downloadsFolder();
    if (!downloads) return files_;
    std::weak_ptr<MessageSession> connection = connection_;
    files_ = FileExchange::make(
        connection_, *downloads,
        [connection] {
            const auto alive = connection.lock();
            // With 0 or 1 video messages pending the answer is yes, and at 2 it is no. A
            // connection that has gone also answers no.
            return alive && alive->pendingVideoCount(StreamKind::primary) < mostVideoSendsBeforeFiles;
        },
        [onEvent = onEvent_](const FileExchange::Event& event) {
            if (const auto* received = std::get_if<FileExchange::Received>(&event)) {
                onEvent(FilesReceived{received->files});
            }
        });
    return files_;
}

void ViewerSession::startWatchdog() {
    // Storing a new device can take a while, so silence is counted from the moment of trust and
    // not from the last message.
    lastHeardAt_ = now();
    scheduleWatchdogTick(lastHeardAt_, 1);
}

// Ticks are counted from the start rather than from each other, so they do not drift.
void ViewerSession::scheduleWatchdogTick(Duration startedAt, int tick) {
    // Were the interval 5 s and the start at 100 s, tick 3 would be due at 115 s. If it ran at 116
    // s, tick 4 would still be due at 120 s, with a delay of 4 s. The lower bound of zero covers a
    // tick that is already overdue.
    const Duration due = startedAt + tick * silenceCheckInterval;
    const Duration delay = std::max(Duration::zero(), due - now());
    watchdog_ = connection_->queue().asyncAfter(delay, [weak = weak_from_this(), startedAt, tick, due] {
        const auto self = weak.lock();
        if (!self) return;
        // A tick a whole interval late means this queue was held up, and what the Viewer sent
        // meanwhile may still wait behind the tick. The host's stall is not the Viewer's silence:
        // it is judged an interval from now, once what arrived has been read.
        if (const Duration now = self->now(); now - due >= silenceCheckInterval) {
            // Counting begins afresh from now, so ticks missed during the stall are not made up
            // one by one.
            self->scheduleWatchdogTick(now, 1);
            return;
        }
        self->checkSilence();
        // Both tests are needed. checkSilence() empties watchdog_ without setting isOver_ itself,
        // whereas close() and end() set isOver_ and leave watchdog_ in place.
        if (!self->isOver_ && self->watchdog_) self->scheduleWatchdogTick(startedAt, tick + 1);
    });
}

void ViewerSession::checkSilence() {
    if (isOver_) return;
    if (now() - lastHeardAt_ > silenceAllowed_) {
        Log::connection().info("The Viewer went silent; ending the session");
        watchdog_->cancel();
        watchdog_.reset();
        // Teardown is left to end(), which runs on the connection's Closed event. No goodbye was
        // noted, so lockAfter() treats this like any dropped connection.
        connection_->cancel();
    }
}

// Hops to the server queue because the watchdog reads the limit there.
void ViewerSession::allowLongSilence() {
    connection_->queue().async([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->silenceAllowed_ = longSilence;
    });
}

// No value means no lock: the Viewer did not ask, was not trusted, or the host closed or paused
// the session. Otherwise a goodbye locks at once and a lost connection after longSilence.
std::optional<Duration> ViewerSession::lockAfter() const {
    if (!isTrusted_ || !locksWhenDone_ || closedByHost_ || isPaused_) return std::nullopt;
    return saidGoodbye_ ? Duration::zero() : longSilence;
}

void ViewerSession::end(const std::optional<TransportError>& error) {
    if (error) {
        Log::connection().info("Viewer disconnected: {}", error->description());
    } else {
        Log::connection().info("Viewer disconnected");
    }
    isOver_ = true;
    if (watchdog_) watchdog_->cancel();
    tearDown();

    const auto lock = lockAfter();
    if (locksWhenDone_) {
        const std::string delay = lock ? fmt::format("{:.1f} s", std::chrono::duration<double>(*lock).count())
                                       : "none: the Host ended it, or sharing was paused";
        Log::security().info("Session over; lock after {}", delay);
    }
    // Unlike the lock, undoing a blackout or mute is still due when the host closed the session,
    // and then at once. A dropped connection with the blackout on gives longSilence; without the
    // blackout there is nothing to undo and no value.
    const auto undoAfter = [&](bool wanted) -> std::optional<Duration> {
        if (!isTrusted_ || !wanted) return std::nullopt;
        return saidGoodbye_ || closedByHost_ ? Duration::zero() : longSilence;
    };
    emit(Closed{lock, undoAfter(blacksOut_), undoAfter(mutesMac_)});
}

void ViewerSession::close(std::optional<ErrorMessage> message) {
    // Set before the connection goes, so that end() finds it and asks for no lock. The Closed
    // event for the owner comes from end(), not from here.
    closedByHost_ = true;
    isOver_ = true;
    if (watchdog_) watchdog_->cancel();
    tearDown();
    if (!message) {
        connection_->cancel();
        return;
    }
    // The Viewer hears the reason before the connection goes.
    connection_->send(std::move(*message),
                      [connection = connection_](const std::optional<TransportError>&) { connection->cancel(); });
}

// Harmless to repeat: a session closed twice tears down twice.
void ViewerSession::tearDown() {
    // files_ and streams_ are empty until the Viewer is trusted, hence the checks; the other three
    // exist from construction. Releasing the input lets go of keys the Viewer still held.
    if (files_) files_->close();
    if (streams_) streams_->stop();
    audio_->setEnabled(false);
    input_->releaseAll();
    power_.release();
}

void ViewerSession::send(const Message& message) { connection_->send(message); }

void ViewerSession::emit(const Event& event) const {
    if (onEvent_) onEvent_(event);
}

}  // namespace amberglade::session

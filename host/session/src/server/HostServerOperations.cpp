/*
 * Carries what happens on this computer, such as cursor moves, copied content, display changes and
 * requests from its user, to the connected Viewer. Each public call posts a block through onQueue
 * and returns before it has taken effect, so the block looks at the session anew: the Viewer may
 * have changed or gone since the call. Without a suitable session most of this is dropped
 * silently, while display and window settings are also kept for sessions still to come.
 */
#include "amberglade/session/HostServer.h"

#include "amberglade/core/Log.h"
#include "amberglade/session/FileExchange.h"
#include "amberglade/session/PairingGate.h"

namespace amberglade::session {

using identity::PairingInvitation;

namespace {

// The v key. Desktops here paste with Control+V; Command, which a Viewer's own keys turn into
// Super, would open a desktop's notification list instead.
constexpr KeyCode pasteKey{0x19};

}  // namespace

// Gates what is sent or typed without being asked for: a paused session stays connected but gets
// no cursor, clipboard or paste.
bool HostServer::currentQualifies() const { return session_ && session_->isTrusted() && !session_->isPaused(); }

void HostServer::cursorMoved(Point global) {
    onQueue([global](HostServer& server) {
        if (!server.currentQualifies()) return;
        // The first display that contains the point wins, and the position is sent in that
        // display's own terms. A point on none of them sends nothing.
        for (const DisplayInfo& display : server.session_->displays()) {
            if (const auto point = display.displayPoint(global)) {
                server.session_->connection()->send(CursorPosition{*point});
                return;
            }
        }
    });
}

void HostServer::cursorChanged(CursorImage image) {
    onQueue([image = std::move(image)](HostServer& server) {
        if (server.currentQualifies()) server.session_->connection()->send(image);
    });
}

void HostServer::clipboardChanged(ClipboardContent content) {
    onQueue([content = std::move(content)](HostServer& server) {
        if (server.currentQualifies()) server.session_->connection()->send(content);
    });
}

// The callback runs on the server queue, and also when nothing was offered, so a caller can rely
// on an answer.
void HostServer::offerCopiedFiles(std::vector<std::filesystem::path> files, OfferDone done) {
    onQueue([files = std::move(files), done = std::move(done)](HostServer& server) {
        const OfferResult result = server.offerToCurrent(files);
        if (done) done(result);
    });
}

// The text in the result depends on the outcome: empty without a Viewer, the reason when nothing
// was offered, and the device's name on success. Pausing is checked apart from currentQualifies
// because it has a message of its own.
HostServer::OfferResult HostServer::offerToCurrent(const std::vector<std::filesystem::path>& files) {
    using Outcome = OfferResult::Outcome;
    if (!session_ || !session_->isTrusted()) return {Outcome::noViewer, {}};
    const std::string& device = session_->deviceName();
    std::optional<std::string> problem;
    if (session_->isPaused()) {
        problem = device + " can't receive files while sharing is paused";
    } else if (!session_->openFiles()) {
        // Without a Downloads folder the session has no file exchange.
        problem = device + " can't receive files: this computer has no Downloads folder";
    }
    if (problem) {
        Log::connection().error("Offered the Viewer nothing: {}", *problem);
        return {Outcome::notOffered, *problem};
    }
    // The exchange logs its own reasons.
    if (auto refused = session_->openFiles()->offerCopiedFiles(files))
        return {Outcome::notOffered, std::move(*refused)};
    return {Outcome::offered, device};
}

void HostServer::setInvitation(std::optional<PairingInvitation> invitation) {
    onQueue([invitation = std::move(invitation)](HostServer& server) {
        // The gate has to change first, since closeStrandedPairings asks it whether a code is
        // left. If one is, waiting Viewers stay connected.
        server.gate_->setInvitation(invitation);
        server.closeStrandedPairings();
    });
}

// Ends only the current session. A pending one is caught later, when promote asks the gate again
// whether the device is trusted.
void HostServer::forgetDevice(Bytes keyHash) {
    onQueue([keyHash = std::move(keyHash)](HostServer& server) {
        if (!server.session_ || server.session_->peerKeyHash() != keyHash) return;
        server.session_->close(ErrorMessage{
            ErrorMessage::Code::notPaired,
            "This device was removed from this computer's trusted devices. Pair it again to connect.", std::nullopt});
    });
}

void HostServer::viewerChangedNetwork(std::uint16_t loopbackPort) {
    onQueue([loopbackPort](HostServer& server) {
        // The port tells whether the report is about this connection. One that arrives after
        // another Viewer took over matches nothing and is ignored.
        if (server.session_ && server.session_->connection()->loopbackPort() == loopbackPort) {
            server.session_->allowLongSilence();
        }
    });
}

void HostServer::endSession() {
    onQueue([](HostServer& server) {
        if (!server.session_) return;
        // session_ stays set here. The Closed event clears it through endCurrent, which also
        // reports the disconnect.
        server.session_->close(
            ErrorMessage{ErrorMessage::Code::endedAtMac, "Someone at this computer ended the session.", std::nullopt});
    });
}

void HostServer::setDisplays(std::vector<DisplayInfo> displays) {
    onQueue([displays = std::move(displays)](HostServer& server) {
        // Read before the list is replaced. Going from two displays to three renews the
        // advertisement, while a new resolution on one of two does not.
        const std::size_t oldCount = server.displays_.size();
        server.displays_ = displays;
        if (server.session_) server.session_->displaysChanged(displays);
        // Pending sessions were made with the earlier list, so they need the new one before they
        // become current.
        for (auto& [token, entry] : server.pending_) entry.session->displaysChanged(displays);
        // The TXT record carries the number of displays, nothing else about them.
        if (displays.size() != oldCount && server.listener_) server.listener_->advertise(server.service());
    });
}

void HostServer::setExcludedWindowIDs(std::set<std::uint32_t> windowIDs, std::function<void()> then) {
    onQueue([windowIDs = std::move(windowIDs), then = std::move(then)](HostServer& server) mutable {
        // Kept for connections still to come, which receive it in admit.
        server.excludedWindowIDs_ = windowIDs;
        for (auto& [token, entry] : server.pending_) entry.session->setExcludedWindowIDs(windowIDs);
        if (server.session_) {
            // The callback goes to the current session, or runs at once when there is none. It has
            // to hold a function, as the direct call doesn't check.
            server.session_->setExcludedWindows(windowIDs, std::move(then));
        } else {
            then();
        }
    });
}

void HostServer::pasteOnMac() {
    onQueue([](HostServer& server) {
        if (!server.currentQualifies()) return;
        // Press and release go out in the same block, so no other work on this queue can come
        // between them and leave the key held down.
        server.session_->injectInput(KeyDown{pasteKey, KeyModifiers::control});
        server.session_->injectInput(KeyUp{pasteKey, KeyModifiers::control});
    });
}

}  // namespace amberglade::session

#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/core/Uuid.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/identity/PairingInvitation.h"
#include "amberglade/identity/TrustStore.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/session/SessionServices.h"
#include "amberglade/session/StreamAdaptation.h"
#include "amberglade/session/ViewerSession.h"
#include "amberglade/transport/MessageListener.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace amberglade::session {

class PairingGate;

// The host's front door for Viewers: listens for them and advertises itself, admits each new
// connection as a session, keeps one current (greeted and trusted) session and at most four that
// are not trusted yet, and keeps the lock, curtain lift and unmute that follow the end of a session.
// Strangers cannot keep a paired device out: each source address holds few places, every pending
// session must be trusted within a deadline, and a paired device's connection takes the place of
// the oldest stranger when all places are taken.
// Public operations queue their work onto the server queue and may be called from any thread;
// events are delivered on the server queue. Nothing on the server queue blocks: locking the
// session, storing a paired device, holding the display awake and making stream pipelines run on
// blocking threads and come back by a hop, so every session and the listener stay answered, and a
// thread the runtime does not own may wait on the queue (`stop`) briefly.
class HostServer final : public std::enable_shared_from_this<HostServer> {
public:
    struct Listening {
        std::uint16_t port = 0;
    };
    struct Advertised {
        std::string name;
    };
    // The host cannot listen at all.
    struct Failed {
        std::string message;
    };
    struct ViewerConnected {
        std::string deviceName;
        // Present only for a Viewer that came through the loopback proxy.
        std::optional<std::uint16_t> loopbackPort;
    };
    // The current session's own events, passed on as they are.
    using Streaming = ViewerSession::Streaming;
    using Clipboard = ViewerSession::Clipboard;
    // Black out the screens, or lift the curtain.
    using Privacy = ViewerSession::Privacy;
    using MuteMac = ViewerSession::MuteMac;
    using FilesReceived = ViewerSession::FilesReceived;
    // A device was paired; before its Viewer hears so.
    struct Paired {
        identity::TrustStore::Peer peer;
    };
    struct LocalNetworkDenied {};
    struct ViewerDisconnected {};
    using Paused = ViewerSession::Paused;
    // The pairing code was withdrawn after too many wrong proofs.
    struct PairingWithdrawn {};
    using Event = std::variant<Listening, Advertised, Failed, ViewerConnected, Streaming, Clipboard, Privacy, MuteMac,
                               FilesReceived, Paired, LocalNetworkDenied, ViewerDisconnected, Paused, PairingWithdrawn>;
    using Handler = std::function<void(const Event&)>;

    // What became of a list of files copied or shared on this computer.
    struct OfferResult {
        enum class Outcome {
            offered,     // to the current Viewer, whose name `text` holds
            noViewer,    // no trusted Viewer is connected
            notOffered,  // the current Viewer was offered nothing; `text` says why, as the user reads it
        };
        Outcome outcome = Outcome::noViewer;
        std::string text;

        bool operator==(const OfferResult&) const = default;
    };
    using OfferDone = std::function<void(const OfferResult&)>;

    static constexpr std::size_t mostPendingSessions = 4;
    // Pending places that peers of one address may hold while their keys are not paired. Paired
    // devices are not counted: Viewers from away all come through the loopback proxy.
    static constexpr std::size_t mostStrangersPerAddress = 2;
    // A session that has not said hello this long after admission is cancelled, so silent
    // connections cannot hold every pending place.
    static constexpr Duration helloDeadline = std::chrono::seconds(10);
    // A session not trusted this long after admission is closed: time for someone to scan the code
    // and for the Viewer to prove it, but a greeted stranger cannot hold its place for good.
    static constexpr Duration pairingDeadline = std::chrono::seconds(60);
    // How long a new Viewer has to ask for the curtain or the mute itself before they are undone.
    static constexpr Duration takeoverGrace = std::chrono::seconds(5);

    // Starts nothing.
    static std::shared_ptr<HostServer> make(HelloAck identity, identity::DeviceIdentity tlsIdentity,
                                            std::shared_ptr<identity::TrustStore> trust, Handler onEvent,
                                            Runtime& runtime = Runtime::shared(),
                                            SessionServices services = SessionServices::system());
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // The server queue; `stop` must run on it.
    SerialQueue& queue() { return queue_; }

    void start(std::vector<DisplayInfo> displays);
    // On the server queue: cancels what is scheduled, closes every session without a message and
    // stops listening. Emits nothing; `start` may follow.
    void stop();

    void cursorMoved(Point global);
    void cursorChanged(CursorImage image);
    void clipboardChanged(ClipboardContent content);
    // Offers regular files to the current Viewer; `done`, when given, learns on the server queue
    // what became of them. A reason for offering nothing is logged once.
    void offerCopiedFiles(std::vector<std::filesystem::path> files, OfferDone done = {});
    void setInvitation(std::optional<identity::PairingInvitation> invitation);
    void forgetDevice(Bytes keyHash);
    void viewerChangedNetwork(std::uint16_t loopbackPort);
    void endSession();
    void setDisplays(std::vector<DisplayInfo> displays);
    // `then` runs once no capture of the current session shows those windows.
    void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs, std::function<void()> then);
    // Pastes for the current Viewer, with this desktop's own shortcut, Control+V.
    void pasteOnMac();

private:
    HostServer(HelloAck identity, identity::DeviceIdentity tlsIdentity, std::shared_ptr<identity::TrustStore> trust,
               Handler onEvent, Runtime& runtime, SessionServices services);

    struct PendingSession {
        std::shared_ptr<ViewerSession> session;
        // As the handshake gave them, before the peer said anything.
        std::optional<Bytes> keyHash;
        std::optional<boost::asio::ip::address> address;
        // Admission order: the oldest stranger is the first to make room.
        std::uint64_t admitted = 0;
        std::shared_ptr<WorkItem> helloDeadline;
        std::shared_ptr<WorkItem> pairingDeadline;

        void cancelDeadlines() const;
    };
    struct PendingLock {
        std::optional<Bytes> keyHash;
        std::shared_ptr<WorkItem> work;
    };
    enum class Slot { curtainLift, unmute };

    void onQueue(std::function<void(HostServer&)> body);
    transport::MessageListener::Service service() const;
    void listen(std::optional<std::uint16_t> port);
    void listenerEvent(std::optional<std::uint16_t> requestedPort, const transport::MessageListener::Event& event);
    void admit(std::shared_ptr<transport::MessageSession> connection);
    bool isStranger(const PendingSession& entry) const;
    std::size_t strangersFrom(const std::optional<boost::asio::ip::address>& address) const;
    // Closes the oldest pending stranger and frees its place at once; false when there is none.
    bool makeRoomForPairedDevice();
    void helloOverdue(const Uuid& token);
    void pairingOverdue(const Uuid& token);
    // Closes the greeted, untrusted sessions once no pairing code shows: none of them can pair now.
    void closeStrandedPairings();
    void sessionEvent(const ViewerSession::Event& event, const Uuid& token);
    void promote(const Uuid& token, const std::string& deviceName);
    void endCurrent(std::optional<Duration> lockAfter, std::optional<Duration> curtainFor,
                    std::optional<Duration> muteFor);
    std::shared_ptr<WorkItem> runAfter(Duration delay, std::function<void()> block);
    void schedule(Slot slot, Duration after);
    void scheduleLock(std::optional<Bytes> keyHash, Duration after);
    void lockMac();
    bool currentQualifies() const;
    OfferResult offerToCurrent(const std::vector<std::filesystem::path>& files);
    static bool isLocalNetworkDenied(const transport::TransportError& error);
    void emit(const Event& event) const;

    SerialQueue queue_;
    const HelloAck identity_;
    const identity::DeviceIdentity tlsIdentity_;
    const Handler onEvent_;
    const SessionServices services_;
    std::shared_ptr<transport::MessageListener> listener_;
    std::shared_ptr<PairingGate> gate_;
    std::shared_ptr<ViewerSession> session_;
    std::optional<Uuid> sessionToken_;
    std::map<Uuid, PendingSession> pending_;
    std::uint64_t admissions_ = 0;
    std::vector<DisplayInfo> displays_;
    std::optional<PendingLock> pendingLock_;
    std::shared_ptr<WorkItem> pendingCurtainLift_;
    std::shared_ptr<WorkItem> pendingUnmute_;
    std::set<std::uint32_t> excludedWindowIDs_;
};

}  // namespace amberglade::session

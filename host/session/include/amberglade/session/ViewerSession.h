#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/DisplayPower.h"
#include "amberglade/protocol/InputEvent.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/session/SessionServices.h"
#include "amberglade/session/StreamAdaptation.h"
#include "amberglade/session/StreamControl.h"
#include "amberglade/transport/MessageSession.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace amberglade::session {

class AudioSender;
class FileExchange;
class InputController;
class PairingGate;

// One connected Viewer as the host sees it: greets it or refuses it, lets a new Viewer pair, and
// once it is trusted keeps the display awake, watches it for silence and hands each of its
// messages to the part that handles it. Nothing but the greeting and the pairing request is acted
// on before the Viewer is trusted. Everything runs on the connection's queue (the server queue),
// except the event closure, which stream control may call from its own queues.
class ViewerSession final : public std::enable_shared_from_this<ViewerSession> {
public:
    // The Viewer became trusted; emitted once.
    struct Greeted {
        std::string deviceName;
    };
    struct Streaming {
        StreamStatus status;
    };
    struct Clipboard {
        ClipboardContent content;
    };
    struct Privacy {
        bool enabled = false;
    };
    struct MuteMac {
        bool enabled = false;
    };
    struct FilesReceived {
        std::vector<std::filesystem::path> files;
    };
    // The connection closed; emitted exactly once. Each delay is absent when the effect is not to
    // be undone or done.
    struct Closed {
        std::optional<Duration> lockAfter;
        std::optional<Duration> curtainFor;
        std::optional<Duration> muteFor;
    };
    struct Paused {};
    using Event = std::variant<Greeted, Streaming, Clipboard, Privacy, MuteMac, FilesReceived, Closed, Paused>;
    using Handler = std::function<void(const Event&)>;

    // A trusted Viewer that sends nothing for longer than this is dropped.
    static constexpr Duration normalSilence = std::chrono::seconds(6);
    // How often a trusted Viewer's silence is looked at.
    static constexpr Duration silenceCheckInterval = std::chrono::seconds(1);
    // The allowance after a Viewer from away changed networks, until its next message.
    static constexpr Duration longSilence = std::chrono::seconds(30);
    // A refused input-access check is asked again only after this long.
    static constexpr Duration inputAccessRetry = std::chrono::seconds(2);

    // Starts nothing; the owner then starts the connection and passes its events to `handle`.
    static std::shared_ptr<ViewerSession> make(std::shared_ptr<transport::MessageSession> connection, HelloAck identity,
                                               std::shared_ptr<PairingGate> gate, std::vector<DisplayInfo> displays,
                                               Handler onEvent, const SessionServices& services);
    ~ViewerSession();
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    void handle(const transport::MessageSession::Event& event);
    // Ends the session from the host's side, telling the Viewer why when a message is given. The
    // `Closed` event follows from the connection's close.
    void close(std::optional<ErrorMessage> message = std::nullopt);
    // Queued: 30 s of allowed silence until the Viewer's next message.
    void allowLongSilence();
    // One input event through the input-access check.
    void injectInput(const InputEvent& event);
    // Plays a chord through the input path, its keys `InputController::shortcutKeySpacing` apart,
    // then twice looks where it drew attention and moves the stream to that display.
    void pressShortcut(KeyCode key, KeyModifiers modifiers);

    void displaysChanged(const std::vector<DisplayInfo>& displays);
    // Re-filters every capture; `then` is called exactly once.
    void setExcludedWindows(const std::set<std::uint32_t>& windowIDs, std::function<void()> then);
    // For a session that has no captures yet.
    void setExcludedWindowIDs(const std::set<std::uint32_t>& windowIDs) { excludedWindowIDs_ = windowIDs; }

    // The lock delay that the `Closed` event carries.
    std::optional<Duration> lockAfter() const;

    const std::shared_ptr<transport::MessageSession>& connection() const { return connection_; }
    bool greeted() const { return greeted_; }
    // The name the Viewer gave in its greeting.
    const std::string& deviceName() const { return deviceName_; }
    bool isTrusted() const { return isTrusted_; }
    bool isPaused() const { return isPaused_; }
    bool isOver() const { return isOver_; }
    const std::optional<Bytes>& peerKeyHash() const { return peerKeyHash_; }
    bool locksWhenDone() const { return locksWhenDone_; }
    void setLocksWhenDone(bool locks) { locksWhenDone_ = locks; }
    const std::vector<DisplayInfo>& displays() const { return displays_; }
    // The file exchange of a trusted session that has not ended, made the first time the Downloads
    // folder is there: the user may create it while the Viewer is connected. None without it.
    const std::shared_ptr<FileExchange>& openFiles();
    const desktop::DisplayPower& power() const { return power_; }

private:
    struct InputAccess {
        bool allowed = false;
        Duration checkedAt{};
    };

    ViewerSession(std::shared_ptr<transport::MessageSession> connection, HelloAck identity,
                  std::shared_ptr<PairingGate> gate, std::vector<DisplayInfo> displays, Handler onEvent,
                  const SessionServices& services);

    Duration now() const;
    void dispatch(const Message& message);
    void dispatchTrusted(const Message& message);
    void greet(std::uint16_t protocolVersion, const std::string& deviceName);
    void pair(const Bytes& proof);
    // Back on the server queue once the paired device was stored, or could not be.
    void paired(const std::optional<Bytes>& hostProof);
    void refusePairing();
    void becomeTrusted();
    void startWatchdog();
    void scheduleWatchdogTick(Duration firstAt, int tick);
    void checkSilence();
    bool hasInputAccess();
    void setLockWhenDone(bool locks);
    void followShortcut(const ShortcutFocus::Snapshot& before);
    std::vector<ShortcutFocus::Window> onScreenWindows() const;
    void resumeIfPaused();
    void pause(const std::string& detail);
    void end(const std::optional<transport::TransportError>& error);
    void tearDown();
    void send(const Message& message);
    void emit(const Event& event) const;

    const std::shared_ptr<transport::MessageSession> connection_;
    const HelloAck identity_;
    const std::shared_ptr<PairingGate> gate_;
    const Handler onEvent_;
    const SessionServices services_;
    desktop::DisplayPower power_;
    Duration lastHeardAt_;
    Duration silenceAllowed_ = normalSilence;
    std::shared_ptr<WorkItem> watchdog_;
    std::shared_ptr<FileExchange> files_;
    std::shared_ptr<InputController> input_;
    std::vector<DisplayInfo> displays_;
    bool greeted_ = false;
    bool isTrusted_ = false;
    // A matching proof's device is being stored; further requests are ignored until it is.
    bool isPairing_ = false;
    std::string deviceName_;
    std::optional<Bytes> peerKeyHash_;
    // Present once trusted.
    std::shared_ptr<StreamControl> streams_;
    bool isPaused_ = false;
    std::shared_ptr<AudioSender> audio_;
    std::optional<InputAccess> inputAccess_;
    bool toldViewerInputIsOff_ = false;
    bool locksWhenDone_ = false;
    bool saidGoodbye_ = false;
    bool closedByHost_ = false;
    bool isOver_ = false;
    bool blacksOut_ = false;
    bool mutesMac_ = false;
    std::set<std::uint32_t> excludedWindowIDs_;
};

}  // namespace amberglade::session

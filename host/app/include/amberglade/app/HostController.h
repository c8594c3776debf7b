#pragma once

#include "amberglade/app/ClipboardMonitor.h"
#include "amberglade/app/HostServices.h"
#include "amberglade/app/Observers.h"
#include "amberglade/app/PermissionState.h"
#include "amberglade/app/ShareRequests.h"
#include "amberglade/away/AwayState.h"
#include "amberglade/connectivity/PathKind.h"
#include "amberglade/core/BlockingWorker.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/core/Uuid.h"
#include "amberglade/identity/Date.h"
#include "amberglade/session/CursorMonitor.h"
#include "amberglade/session/StreamAdaptation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::app {

// The application's one central object: starts the host server, turns its events into effects on
// this computer (the curtain, the input block, the speakers, the clipboard, the pairing code), and
// holds every value the tray panel and the windows show. Everything of it, its end included, runs
// on the main queue it is given (the GUI thread); the server's events reach it through a hop onto
// that queue and are dropped once the controller is gone. Observers hear of a change of a shown
// value only when the new value differs from the old one.
class HostController : public std::enable_shared_from_this<HostController> {
public:
    struct ReceivedFiles {
        std::int64_t count = 0;
        identity::Date at;
    };

    // How long a code shows before it is taken down, counted through suspend like every timer of
    // the main queue.
    static constexpr Duration pairingCodeLifetime = std::chrono::minutes(5);
    // How long after the last Viewer left a curtain, input block or silence it left is undone.
    static constexpr Duration curtainBackstop = std::chrono::seconds(35);

    // Creating reads the permissions, the login item and the paired devices; nothing runs yet.
    static std::shared_ptr<HostController> make(HostServices services, SerialQueue& mainQueue);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Loads the identity and starts the server and the watchers. Called once, right after `make`.
    void start();
    // Called by the server on its queue; handled on the main queue after what is queued there.
    void serverEvent(const Server::Event& event);
    void handle(const Server::Event& event);
    // The displays changed: tells the server and covers the new screens when the curtain is down;
    // otherwise tries again to give back a screen an earlier lift could not.
    void screensChanged();
    void refreshPermissions();
    void applicationWillTerminate();
    // Starts a new process of the host, which can use what was allowed since this one started.
    void relaunch();
    void setOpensAtLogin(bool on);

    void showPairingCode();
    void cancelPairing();
    void remove(const identity::TrustStore::Peer& peer);

    // Privacy on: blacks out the screens (the problem row names any the X server would not black
    // out) and silences the computer.
    void lowerCurtain();
    // Privacy off: gives back the screens, the input and, unless the Viewer asked for silence, the
    // sound, whatever became of them meanwhile.
    void liftCurtain();
    // The privacy guard took the host for hung and put back the screens, the input and the sound:
    // Privacy Mode is off until the Viewer turns it on again, and the problem row says why.
    void privacyPutBack();

    // The user's switch for access from away, kept in the settings.
    void setAllowsAccessFromAway(bool on);
    // Starts or stops access from away to match the build's rendezvous service, the switch, the
    // paired devices, the listener's port and the identity.
    void refreshAway();

    // Files the user shared from the file manager: offered to the connected Viewer, folders zipped
    // off the GUI thread, all of them or, when one cannot be, none. `answer` learns on the main queue
    // what became of them: offered to that Viewer, no Viewer connected, or why nothing was offered.
    void onShare(std::vector<std::filesystem::path> files, ShareRequests::Answer answer);

    // Observers run on the main queue after any shown value changed.
    [[nodiscard]] Observers::Token observe(Observers::Callback callback) { return observers_.add(std::move(callback)); }

    PermissionState screenRecording() const { return screenRecording_; }
    PermissionState accessibility() const { return accessibility_; }
    PermissionState localNetwork() const { return localNetwork_; }
    // What the last look for the service that announces the host on the local network found;
    // `runs` until the first look.
    desktop::SystemService localNetworkService() const { return localNetworkService_; }
    const std::vector<DisplayInfo>& displays() const { return displays_; }
    std::optional<std::uint16_t> port() const { return port_; }
    const std::optional<std::string>& serviceName() const { return serviceName_; }
    const std::vector<std::string>& addresses() const { return addresses_; }
    const std::optional<std::string>& problem() const { return problem_; }
    const std::optional<std::string>& viewerName() const { return viewerName_; }
    std::optional<identity::Date> viewerConnectedAt() const { return viewerConnectedAt_; }
    std::optional<std::uint16_t> viewerLoopbackPort() const { return viewerLoopbackPort_; }
    const std::optional<session::StreamStatus>& stream() const { return stream_; }
    bool isPaused() const { return isPaused_; }
    bool opensAtLogin() const { return opensAtLogin_; }
    bool loginItemNeedsApproval() const { return loginItemNeedsApproval_; }
    const std::vector<identity::TrustStore::Peer>& trustedDevices() const { return trustedDevices_; }
    const std::optional<identity::PairingInvitation>& pairingInvitation() const { return pairingInvitation_; }
    const std::optional<std::string>& lastPairedDevice() const { return lastPairedDevice_; }
    bool pairingWithdrawn() const { return pairingWithdrawn_; }
    const std::optional<ReceivedFiles>& receivedFiles() const { return receivedFiles_; }
    bool allowsAccessFromAway() const { return allowsAccessFromAway_; }
    // The build names a rendezvous service; without one, access from away never runs.
    bool hasRendezvousService() const { return services_.awayMaker != nullptr; }
    away::AwayState awayState() const { return awayState_; }
    // How the current Viewer came from away; absent for a Viewer on the local network.
    std::optional<connectivity::PathKind> viewerPath() const { return viewerPath_; }
    const std::string& hostName() const { return services_.hostName; }
    // Read once per process from the settings, and stored there when new.
    const Uuid& hostID();
    // Absent until the identity is loaded; the status window's "Disconnect" ends the session through it.
    Server* server() const { return server_.get(); }

    // A permission is missing, or no device is paired yet.
    bool needsAttention() const;
    bool allPermissionsGranted() const;

private:
    struct LaunchGrants {
        bool screenRecording = false;
        bool accessibility = false;
    };

    HostController(HostServices services, SerialQueue& mainQueue);
    bool canCaptureScreens() const;
    bool canPostEvents() const;
    void wireServer();
    // Files the user copied: what can be offered is, folders zipped off the GUI thread; what
    // cannot be is logged.
    void offerCopiedFiles(std::vector<std::filesystem::path> files);
    // Runs `job` on `sharing_`; false, logged, when the worker has no thread to run it.
    bool postFileWork(BlockingWorker::Job job);
    void viewerDisconnected();
    void curtainBackstopFired();
    void applySound(bool silent);
    void showPrivacyProblem(std::optional<std::string> text);
    void relaunchFailed(const std::string& description);
    void readLoginItem();
    AwayEvents awayEvents();
    void awayStateChanged(away::AwayState state);
    void stopAway();

    // Stores the value and tells the observers when it differs from the one held.
    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        observers_.notify();
    }

    HostServices services_;
    SerialQueue& mainQueue_;
    Observers observers_;

    PermissionState screenRecording_;
    PermissionState accessibility_;
    PermissionState localNetwork_ = PermissionState::checking;
    desktop::SystemService localNetworkService_ = desktop::SystemService::runs;
    std::vector<DisplayInfo> displays_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> serviceName_;
    std::vector<std::string> addresses_;
    std::optional<std::string> problem_;
    std::optional<std::string> viewerName_;
    std::optional<identity::Date> viewerConnectedAt_;
    std::optional<std::uint16_t> viewerLoopbackPort_;
    std::optional<session::StreamStatus> stream_;
    bool isPaused_ = false;
    bool opensAtLogin_ = false;
    bool loginItemNeedsApproval_ = false;
    std::vector<identity::TrustStore::Peer> trustedDevices_;
    std::optional<identity::PairingInvitation> pairingInvitation_;
    std::optional<std::string> lastPairedDevice_;
    bool pairingWithdrawn_ = false;
    std::optional<ReceivedFiles> receivedFiles_;
    bool allowsAccessFromAway_ = true;
    away::AwayState awayState_ = away::AwayState::off;
    std::optional<connectivity::PathKind> viewerPath_;

    std::shared_ptr<WorkItem> curtainWatchdog_;
    // The Viewer's privacy holds the curtain down, whether or not the X server let it black out
    // every screen.
    bool curtainDown_ = false;
    // The problem text Privacy Mode last showed, taken down when it no longer holds.
    std::optional<std::string> privacyProblem_;
    bool muteRequested_ = false;
    std::shared_ptr<session::CursorMonitor> cursor_;
    std::shared_ptr<ClipboardMonitor> clipboard_;
    // Zips copied and shared folders, one list of files after the other.
    BlockingWorker sharing_;
    std::shared_ptr<identity::TrustStore> trust_;
    std::optional<identity::DeviceIdentity> tlsIdentity_;
    std::shared_ptr<WorkItem> pairingExpiry_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<Away> away_;
    // The listener port `away_` forwards to.
    std::uint16_t awayPort_ = 0;
    std::optional<Uuid> hostID_;
    LaunchGrants launchGrants_;
};

}  // namespace amberglade::app

#include "amberglade/app/HostController.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"
#include "amberglade/identity/IdentityStore.h"

namespace amberglade::app {
namespace {

constexpr std::string_view identityService = "com.brel.amberglade.host.identity";
constexpr std::string_view trustService = "com.brel.amberglade.host.trust";
constexpr std::string_view identityCommonName = "Amberglade Host";
constexpr std::string_view allowsAccessFromAwayKey = "allowsAccessFromAway";

PermissionState grantedIf(bool granted) { return granted ? PermissionState::granted : PermissionState::denied; }

}  // namespace

std::shared_ptr<HostController> HostController::make(HostServices services, SerialQueue& mainQueue) {
    return std::shared_ptr<HostController>(new HostController(std::move(services), mainQueue));
}

HostController::HostController(HostServices services, SerialQueue& mainQueue)
    : services_(std::move(services)), mainQueue_(mainQueue) {
    launchGrants_ = {canCaptureScreens(), canPostEvents()};
    screenRecording_ = grantedIf(launchGrants_.screenRecording);
    accessibility_ = grantedIf(launchGrants_.accessibility);
    readLoginItem();
    allowsAccessFromAway_ = services_.settings->boolValue(allowsAccessFromAwayKey).value_or(true);
    clipboard_ = ClipboardMonitor::make(services_.pasteboard, services_.clipboardReader, mainQueue_);
    trust_ = std::make_shared<identity::TrustStore>(
        identity::TrustStore::Storage::keychain(std::string(trustService), services_.keychain));
}

HostController::~HostController() {
    clipboard_->stop();
    if (curtainWatchdog_) curtainWatchdog_->cancel();
    if (pairingExpiry_) pairingExpiry_->cancel();
}

const Uuid& HostController::hostID() {
    if (!hostID_) hostID_ = persistentHostID(*services_.settings);
    return *hostID_;
}

// An X server that a Wayland session runs for older programs sees none of the other windows and
// none of the input: the host can do nothing there.
bool HostController::canCaptureScreens() const {
    return !services_.isWaylandSession && services_.access->canCaptureScreens();
}

bool HostController::canPostEvents() const { return !services_.isWaylandSession && services_.access->canPostEvents(); }

bool HostController::needsAttention() const {
    if (screenRecording_ != PermissionState::granted || accessibility_ != PermissionState::granted) return true;
    return trustedDevices_.empty();
}

bool HostController::allPermissionsGranted() const {
    return screenRecording_ == PermissionState::granted && accessibility_ == PermissionState::granted &&
           localNetwork_ == PermissionState::granted;
}

void HostController::start() {
    mainQueue_.assertCurrent();
    services_.speakers->restoreLeftovers();
    const auto leftover = services_.restoreLeftoverPrivacy();
    if (leftover.curtain || leftover.inputBlock) {
        Log::security().info("Gave back the screens and input a previous run left in Privacy Mode");
    }
    Log::input().info("At launch: event posting {}, Accessibility switch {}", launchGrants_.accessibility ? 1 : 0,
                      canPostEvents() ? 1 : 0);
    assign(displays_, services_.inventory->displays());
    assign(addresses_, services_.inventory->addresses());

    // The host cannot capture or inject anything in a Wayland session; starting would only
    // advertise a host that fails every Viewer.
    if (services_.isWaylandSession) {
        Log::connection().error("Not starting: this is a Wayland session");
        assign(problem_,
               std::optional<std::string>(
                   "Amberglade Host needs an X11 session. Log out, choose a session on Xorg, and open it again."));
        return;
    }
    try {
        tlsIdentity_ = identity::IdentityStore::loadOrCreate(identityService, identityCommonName, services_.keychain);
    } catch (const std::exception& error) {
        Log::connection().error("Couldn't load the Host's identity: {}", error.what());
        assign(problem_, std::optional<std::string>("Amberglade Host couldn't read its identity from the keychain."));
        return;
    }
    assign(trustedDevices_, trust_->all());

    HelloAck hello{WireProtocol::version, hostID(), services_.hostName};
    auto server = services_.serverMaker->make(hello, *tlsIdentity_, trust_,
                                              whileAlive(weak_from_this(), &HostController::serverEvent));
    server->start(displays_);
    server_ = std::move(server);
    wireServer();
}

void HostController::wireServer() {
    std::weak_ptr<Server> server = server_;
    clipboard_->onCopy = whileAlive(server, &Server::clipboardChanged);
    clipboard_->onCopyFiles = whileAlive(weak_from_this(), &HostController::offerCopiedFiles);
    if (const auto& shares = services_.shareRequests) {
        shares->onShare = [weak = weak_from_this()](std::vector<std::filesystem::path> files,
                                                    ShareRequests::Answer answer) {
            const auto self = weak.lock();
            if (!self) return answer({});
            self->onShare(std::move(files), std::move(answer));
        };
        shares->start();
    }
    cursor_ = session::CursorMonitor::make(whileAlive(server, &Server::cursorMoved),
                                           whileAlive(server, &Server::cursorChanged), mainQueue_,
                                           std::move(services_.pointer));
}

void HostController::serverEvent(const Server::Event& event) {
    // The controller may be gone by the time the hop runs; the event is then dropped.
    mainQueue_.async(whileAlive(weak_from_this(), &HostController::handle, event));
}

void HostController::screensChanged() {
    mainQueue_.assertCurrent();
    assign(displays_, services_.inventory->displays());
    if (server_) server_->setDisplays(displays_);
    if (curtainDown_) {
        lowerCurtain();
    } else {
        // A screen an earlier lift could not give back is tried again.
        services_.curtain->lift();
    }
}

void HostController::setAllowsAccessFromAway(bool on) {
    mainQueue_.assertCurrent();
    assign(allowsAccessFromAway_, on);
    services_.settings->set(allowsAccessFromAwayKey, on);
    refreshAway();
}

void HostController::readLoginItem() {
    assign(opensAtLogin_, services_.loginItem->status() == desktop::LoginItem::Status::enabled);
    // An autostart entry needs nobody's approval.
    assign(loginItemNeedsApproval_, false);
}

}  // namespace amberglade::app

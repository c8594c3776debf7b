#include "amberglade/app/Server.h"

namespace amberglade::app {
namespace {

class HostServerAdapter final : public Server {
public:
    explicit HostServerAdapter(std::shared_ptr<session::HostServer> server) : server_(std::move(server)) {}

    void start(std::vector<DisplayInfo> displays) override { server_->start(std::move(displays)); }
    void stopAndWait() override {
        server_->queue().sync([server = server_] { server->stop(); });
    }
    void setDisplays(std::vector<DisplayInfo> displays) override { server_->setDisplays(std::move(displays)); }
    void endSession() override { server_->endSession(); }
    void cursorMoved(Point global) override { server_->cursorMoved(global); }
    void cursorChanged(CursorImage image) override { server_->cursorChanged(std::move(image)); }
    void clipboardChanged(ClipboardContent content) override { server_->clipboardChanged(std::move(content)); }
    void offerCopiedFiles(std::vector<std::filesystem::path> files, OfferDone done) override {
        server_->offerCopiedFiles(std::move(files), std::move(done));
    }
    void setInvitation(std::optional<identity::PairingInvitation> invitation) override {
        server_->setInvitation(std::move(invitation));
    }
    void forgetDevice(Bytes keyHash) override { server_->forgetDevice(std::move(keyHash)); }
    void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs, std::function<void()> then) override {
        server_->setExcludedWindowIDs(std::move(windowIDs), std::move(then));
    }
    void pasteOnMac() override { server_->pasteOnMac(); }
    void viewerChangedNetwork(std::uint16_t loopbackPort) override { server_->viewerChangedNetwork(loopbackPort); }

private:
    std::shared_ptr<session::HostServer> server_;
};

class HostServerMaker final : public ServerMaker {
public:
    std::shared_ptr<Server> make(HelloAck identity, identity::DeviceIdentity tlsIdentity,
                                 std::shared_ptr<identity::TrustStore> trust, Server::Handler onEvent) override {
        return std::make_shared<HostServerAdapter>(session::HostServer::make(
            std::move(identity), std::move(tlsIdentity), std::move(trust), std::move(onEvent)));
    }
};

}  // namespace

std::shared_ptr<ServerMaker> makeHostServerMaker() { return std::make_shared<HostServerMaker>(); }

}  // namespace amberglade::app

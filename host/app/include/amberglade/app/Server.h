#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/identity/PairingInvitation.h"
#include "amberglade/identity/TrustStore.h"
#include "amberglade/protocol/DisplayGeometry.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/session/HostServer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace amberglade::app {

// What the application asks of the host server. Every operation but `stopAndWait` queues its work
// onto the server's queue and returns at once; events arrive on that queue.
class Server {
public:
    using Event = session::HostServer::Event;
    using Handler = session::HostServer::Handler;
    using OfferResult = session::HostServer::OfferResult;
    using OfferDone = session::HostServer::OfferDone;

    virtual ~Server() = default;

    virtual void start(std::vector<DisplayInfo> displays) = 0;
    // Stops the server on its queue and returns once it stopped. Never called on that queue. Short:
    // the server queue runs no blocking work (encoders open, logind and the keychain are asked on
    // blocking threads), so the wait is for the work already queued and the stop itself.
    virtual void stopAndWait() = 0;
    virtual void setDisplays(std::vector<DisplayInfo> displays) = 0;
    virtual void endSession() = 0;
    virtual void cursorMoved(Point global) = 0;
    virtual void cursorChanged(CursorImage image) = 0;
    virtual void clipboardChanged(ClipboardContent content) = 0;
    // `done`, when given, learns on the server's queue what became of the files.
    virtual void offerCopiedFiles(std::vector<std::filesystem::path> files, OfferDone done = {}) = 0;
    virtual void setInvitation(std::optional<identity::PairingInvitation> invitation) = 0;
    virtual void forgetDevice(Bytes keyHash) = 0;
    virtual void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs, std::function<void()> then) = 0;
    virtual void pasteOnMac() = 0;
    // The session whose connection comes from this loopback port may stay silent longer while its
    // Viewer from away changes networks.
    virtual void viewerChangedNetwork(std::uint16_t loopbackPort) = 0;
};

// Makes the one server of the process once the host's identity is known.
class ServerMaker {
public:
    virtual ~ServerMaker() = default;
    // `onEvent` is called on the server's queue.
    virtual std::shared_ptr<Server> make(HelloAck identity, identity::DeviceIdentity tlsIdentity,
                                         std::shared_ptr<identity::TrustStore> trust, Server::Handler onEvent) = 0;
};

// The host server of the session library.
std::shared_ptr<ServerMaker> makeHostServerMaker();

}  // namespace amberglade::app

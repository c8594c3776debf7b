// A host for tests and for checking the host by hand: runs a HostServer with the identity and
// paired devices kept in the folder given on the command line, shows a pairing invitation, and
// prints the port it listens on and the invitation URL. Printing the URL, which carries the
// pairing secret, is this tool's whole job; the host itself never shows it anywhere but in its
// QR code. Stops on SIGINT or SIGTERM.

#include "amberglade/core/SerialQueue.h"
#include "amberglade/session/CursorMonitor.h"
#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/session/HostServer.h"
#include "amberglade/identity/IdentityStore.h"
#include "amberglade/identity/Keychain.h"
#include "amberglade/identity/PairingInvitation.h"
#include "amberglade/identity/TrustStore.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace amberglade;
using namespace amberglade::desktop;
using namespace amberglade::identity;
using namespace amberglade::session;

constexpr std::string_view keychainService = "com.brel.amberglade.host";
constexpr std::string_view hostName = "Amberglade Test Host";

// The same id on every run with the same identity, so a paired Viewer recognises the host.
Uuid hostIDFor(const Bytes& keyHash) {
    Uuid::Bytes16 bytes{};
    std::copy_n(keyHash.begin(), bytes.size(), bytes.begin());
    return Uuid(bytes);
}

class Printer {
public:
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <identity folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    // A system bus address where no bus runs: the host must not advertise itself on this machine's
    // networks through its Avahi daemon, nor reach its login manager.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "no-system-bus").string()).c_str(), 1);

    // The signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const Keychain keychain(folder / "keychain");
    std::optional<DeviceIdentity> identity;
    try {
        identity = IdentityStore::loadOrCreate(keychainService, "Amberglade Host", keychain);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Couldn't load the host identity: %s\n", error.what());
        return 1;
    }
    auto trust = std::make_shared<TrustStore>(TrustStore::Storage::keychain(std::string(keychainService), keychain));
    const Uuid hostID = hostIDFor(identity->publicKeyHash());

    // The pointer feed, as the application wires it: sampled on a main queue of its own while a
    // Viewer is connected.
    MainQueue mainQueue;
    std::shared_ptr<HostServer> server;
    const auto cursor = CursorMonitor::make([&](Point global) { server->cursorMoved(global); },
                                            [&](const CursorImage& image) { server->cursorChanged(image); },
                                            mainQueue.queue());

    Printer printer;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint16_t> port;
    std::optional<std::string> failure;
    server = HostServer::make(
        HelloAck{WireProtocol::version, hostID, std::string(hostName)}, *identity, trust,
        [&](const HostServer::Event& event) {
            if (const auto* listening = std::get_if<HostServer::Listening>(&event)) {
                std::lock_guard lock(mutex);
                port = listening->port;
                changed.notify_all();
            } else if (const auto* failed = std::get_if<HostServer::Failed>(&event)) {
                std::lock_guard lock(mutex);
                failure = failed->message;
                changed.notify_all();
            } else if (const auto* connected = std::get_if<HostServer::ViewerConnected>(&event)) {
                mainQueue.queue().async([cursor] { cursor->start(); });
                printer.line("viewer connected: " + connected->deviceName);
            } else if (const auto* paired = std::get_if<HostServer::Paired>(&event)) {
                printer.line("paired: " + paired->peer.name);
            } else if (std::holds_alternative<HostServer::ViewerDisconnected>(event)) {
                mainQueue.queue().async([cursor] { cursor->stop(); });
                printer.line("viewer disconnected");
            }
        });
    server->start(currentDisplays());
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return port || failure; });
        if (!port) {
            std::fprintf(stderr, "%s\n", failure.value_or("The host did not start listening").c_str());
            return 1;
        }
    }

    // Like the other threads, it runs until the process ends.
    std::thread([&] { mainQueue.run(); }).detach();

    const auto invitation = PairingInvitation::make(hostID, std::string(hostName), identity->publicKeyHash());
    server->setInvitation(invitation);
    printer.line("port " + std::to_string(*port));
    printer.line("invitation " + invitation.url());

    int received = 0;
    sigwait(&stopSignals, &received);
    server->queue().sync([&] { server->stop(); });
    // Connections still closing run on the shared runtime's threads; like the host at termination,
    // the tool leaves them to the end of the process rather than tearing objects down under them.
    std::fflush(stdout);
    std::_Exit(0);
}

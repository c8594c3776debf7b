// A host for tests and for checking the host by hand: runs a HostServer with the identity and
// paired devices kept in the folder given on the command line, shows a pairing invitation, and
// prints the port it listens on and the invitation URL. Printing the URL, which carries the
// pairing secret, is this tool's whole job; the host itself never shows it anywhere but in its
// QR code. With a rendezvous service it also answers paired Viewers from away, wired as the
// application wires it, and prints the away host's state, paths and log. Stops on SIGINT or SIGTERM.

#include "AwayOptions.h"
#include "TestHostFolder.h"

#include "amberglade/away/AwayHost.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/identity/CryptoAtExit.h"
#include "amberglade/identity/IdentityStore.h"
#include "amberglade/identity/Keychain.h"
#include "amberglade/identity/PairingInvitation.h"
#include "amberglade/identity/TrustStore.h"
#include "amberglade/session/CursorMonitor.h"
#include "amberglade/session/HostServer.h"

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
using amberglade::testing::AwayOptions;
namespace TestHostFolder = amberglade::testing::TestHostFolder;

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

std::string pathText(const std::optional<away::AwayHost::Path>& path) {
    if (!path) return "no path yet";
    return *path == away::AwayHost::Path::direct ? "direct" : "relayed";
}

}  // namespace

int main(int argc, char** argv) {
    identity::keepCryptoUntilExit();
    std::optional<AwayOptions> awayOptions;
    if (argc >= 2) awayOptions = AwayOptions::parse(std::vector<std::string>(argv + 2, argv + argc));
    if (argc < 2 || !awayOptions || awayOptions->followsNetwork) {
        std::fprintf(stderr, "usage: %s <identity folder> %s\n", argv[0], AwayOptions::usage);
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

    const Keychain keychain(TestHostFolder::keychain(folder));
    std::optional<DeviceIdentity> identity;
    try {
        identity = IdentityStore::loadOrCreate(TestHostFolder::keychainService, TestHostFolder::commonName, keychain);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Couldn't load the host identity: %s\n", error.what());
        return 1;
    }
    auto trust = std::make_shared<TrustStore>(
        TrustStore::Storage::keychain(std::string(TestHostFolder::keychainService), keychain));
    const Uuid hostID = hostIDFor(identity->publicKeyHash());

    // The pointer feed, as the application wires it: sampled on a main queue of its own while a
    // Viewer is connected.
    MainQueue mainQueue;
    std::shared_ptr<HostServer> server;
    std::shared_ptr<away::AwayHost> awayHost;
    const auto cursor =
        CursorMonitor::make([&](Point global) { server->cursorMoved(global); },
                            [&](const CursorImage& image) { server->cursorChanged(image); }, mainQueue.queue());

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
                // As in the application, the away host's path is looked up from the main queue: the
                // server's queue never waits on another.
                mainQueue.queue().async([&, cursor, connected = *connected] {
                    cursor->start();
                    std::string through;
                    if (connected.loopbackPort) {
                        std::shared_ptr<away::AwayHost> away;
                        {
                            std::lock_guard lock(mutex);
                            away = awayHost;
                        }
                        const auto path = away ? away->path(*connected.loopbackPort) : std::nullopt;
                        through = " through " + std::to_string(*connected.loopbackPort) + ", " + pathText(path);
                    }
                    printer.line("viewer connected: " + connected.deviceName + through);
                });
            } else if (const auto* paired = std::get_if<HostServer::Paired>(&event)) {
                printer.line("paired: " + paired->peer.name);
            } else if (std::holds_alternative<HostServer::ViewerDisconnected>(event)) {
                mainQueue.queue().async([&printer, cursor] {
                    cursor->stop();
                    printer.line("viewer disconnected");
                });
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

    if (awayOptions->rendezvous) {
        away::AwayHost::Callbacks callbacks{
            [trust](const Bytes& keyHash) { return trust->peer(keyHash).has_value(); },
            [&printer](away::AwayHost::State state) { printer.line(std::string("away ") + away::text(state)); },
            [&printer](std::uint16_t loopbackPort, away::AwayHost::Path path, const std::string& detail) {
                printer.line("away path " + std::to_string(loopbackPort) + " " + pathText(path) + ": " + detail);
            },
            [&printer, &server](std::uint16_t loopbackPort) {
                printer.line("away restart " + std::to_string(loopbackPort));
                server->viewerChangedNetwork(loopbackPort);
            },
            [&printer](const std::string& line) { printer.line("away log: " + line); },
        };
        away::AwayHostOptions options;
        options.line.certificateAuthorityFile = awayOptions->certificateAuthorityFile;
        const auto made =
            away::AwayHost::make(*identity, *port, *awayOptions->rendezvous, std::move(callbacks), options);
        {
            std::lock_guard lock(mutex);
            awayHost = made;
        }
        made->start();
    }

    int received = 0;
    sigwait(&stopSignals, &received);
    if (awayOptions->rendezvous) awayHost->stop();
    server->queue().sync([&] { server->stop(); });
    // Connections still closing run on the shared runtime's threads; like the host at termination,
    // the tool leaves them to the end of the process rather than tearing objects down under them.
    std::fflush(stdout);
    std::_Exit(0);
}

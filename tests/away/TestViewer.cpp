// A Viewer for tests and for checking a host by hand, with its identity kept in the folder given on
// the command line:
//   identity                          prints the Viewer's key hash (base64url)
//   pair <invitation URL> <port>      pairs with the host listening on 127.0.0.1:<port>, prints
//                                     "paired <host key hash>"
//   dial <host key hash> <away options> [--check-timeout SECONDS]
//                                     dials the paired host from away through the rendezvous
//                                     service, greets it, pings it every second and prints the path,
//                                     the link's reports and the host's answers until SIGINT or
//                                     SIGTERM.
// Everything it learns goes to standard output, a line each, for tests to read.

#include "AwayOptions.h"

#include "amberglade/away/AwayDialer.h"
#include "amberglade/away/AwayLink.h"
#include "amberglade/core/Base64.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/IdentityStore.h"
#include "amberglade/identity/Keychain.h"
#include "amberglade/identity/PairingInvitation.h"
#include "amberglade/identity/PairingProof.h"
#include "amberglade/transport/MessageSession.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace amberglade;
using namespace std::chrono_literals;
using transport::MessageSession;

constexpr std::string_view keychainService = "com.brel.amberglade.viewer";
constexpr const char* deviceName = "Amberglade Test Viewer";
constexpr auto pingInterval = 1s;
constexpr auto defaultCheckTimeout = 10s;

void print(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s <identity folder> identity\n"
                 "       %s <identity folder> pair <invitation URL> <port>\n"
                 "       %s <identity folder> dial <host key hash> %s [--check-timeout SECONDS]\n",
                 program, program, program, amberglade::testing::AwayOptions::usage);
    return 2;
}

std::optional<std::uint16_t> positiveNumber(const std::string& text) {
    std::uint16_t port = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), port);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// The host's messages as lines; `ready` is fulfilled once the session can carry messages (false when
// it closed first), `greeted` by the first HelloAck.
class SessionPrinter {
public:
    void handle(const MessageSession::Event& event) {
        if (std::holds_alternative<MessageSession::Ready>(event)) {
            print("session ready");
            if (!isReady_) ready_.set_value(true);
            isReady_ = true;
        } else if (const auto* closed = std::get_if<MessageSession::Closed>(&event)) {
            print(std::string("session closed") + (closed->error ? ": " + closed->error->description() : ""));
            if (!isReady_) ready_.set_value(false);
            isReady_ = true;
            settle(false);
        } else if (const auto* received = std::get_if<MessageSession::Message>(&event)) {
            const auto* message = &received->message;
            if (const auto* ack = std::get_if<HelloAck>(message)) {
                print("greeted by " + ack->hostName);
                settle(true);
            } else if (const auto* list = std::get_if<DisplayList>(message)) {
                print("displays " + std::to_string(list->displays.size()));
            } else if (const auto* pong = std::get_if<Pong>(message)) {
                print("pong " + std::to_string(pong->id));
            } else if (const auto* result = std::get_if<PairResult>(message)) {
                print(std::string("pair result ") + (result->accepted ? "accepted" : "refused"));
                pairResult_.set_value(*result);
            }
        }
    }

    std::future<bool> ready() { return ready_.get_future(); }
    std::future<bool> greeted() { return greeted_.get_future(); }
    std::future<PairResult> pairResult() { return pairResult_.get_future(); }

private:
    void settle(bool greeted) {
        if (!isSettled_) greeted_.set_value(greeted);
        isSettled_ = true;
    }

    // On the session's queue only.
    bool isReady_ = false;
    std::promise<bool> ready_;
    bool isSettled_ = false;
    std::promise<bool> greeted_;
    std::promise<PairResult> pairResult_;
};

std::shared_ptr<MessageSession> dialSession(std::uint16_t port, const identity::DeviceIdentity& identity,
                                            const Bytes& hostKeyHash, bool throughProxy, SerialQueue& queue,
                                            SessionPrinter& printer) {
    auto session =
        MessageSession::dial(transport::quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), port}, identity,
                             std::set<Bytes>{hostKeyHash}, MessageSession::defaultServiceClass, throughProxy, queue);
    session->start([&printer](const MessageSession::Event& event) { printer.handle(event); });
    return session;
}

int pair(const identity::DeviceIdentity& identity, const std::string& url, std::uint16_t port) {
    const auto invitation = identity::PairingInvitation::parse(url);
    if (!invitation) {
        std::fprintf(stderr, "Not an invitation: %s\n", url.c_str());
        return 2;
    }
    SerialQueue queue("com.brel.amberglade.test-viewer");
    SessionPrinter printer;
    auto ready = printer.ready();
    auto greeted = printer.greeted();
    auto result = printer.pairResult();
    const auto session = dialSession(port, identity, invitation->hostKeyHash, false, queue, printer);
    if (ready.wait_for(15s) != std::future_status::ready || !ready.get()) return 1;
    session->send(Hello{WireProtocol::version, deviceName});
    if (greeted.wait_for(15s) != std::future_status::ready || !greeted.get()) return 1;
    session->send(PairRequest{
        identity::PairingProof::viewer(invitation->secret, invitation->hostKeyHash, identity.publicKeyHash())});
    if (result.wait_for(15s) != std::future_status::ready) return 1;
    const PairResult answer = result.get();
    const Bytes expected =
        identity::PairingProof::host(invitation->secret, invitation->hostKeyHash, identity.publicKeyHash());
    const bool paired = answer.accepted && identity::PairingProof::isValid(answer.proof, expected);
    if (paired) print("paired " + Base64Url::encode(invitation->hostKeyHash));
    session->send(Goodbye{});
    session->cancel();
    std::fflush(stdout);
    // Like the test host, it leaves connections still closing to the end of the process.
    std::_Exit(paired ? 0 : 1);
}

int dialFromAway(const identity::DeviceIdentity& identity, const Bytes& hostKeyHash,
                 const amberglade::testing::AwayOptions& options, Duration checkTimeout, sigset_t stopSignals) {
    away::AwayDialerOptions dialerOptions;
    dialerOptions.certificateAuthorityFile = options.certificateAuthorityFile;
    auto dialing =
        boost::asio::co_spawn(boost::asio::make_strand(Runtime::shared().io()),
                              away::AwayDialer::dial(
                                  hostKeyHash, identity, *options.rendezvous, checkTimeout, options.followsNetwork,
                                  [](const std::string& line) { print("report: " + line); }, dialerOptions),
                              boost::asio::use_future);
    std::shared_ptr<away::AwayLink> link;
    try {
        link = dialing.get();
    } catch (const std::exception& error) {
        print(std::string("dial failed: ") + error.what());
        std::fflush(stdout);
        std::_Exit(1);
    }
    SerialQueue queue("com.brel.amberglade.test-viewer");
    link->setReportHandler([](const std::string& line) { print("link: " + line); });
    link->setRestartHandler([&queue, weak = std::weak_ptr<away::AwayLink>(link)](bool searching) {
        if (!searching) {
            print("search ended");
            return;
        }
        auto printReason = [](std::weak_ptr<away::AwayLink> searchingLink) -> Awaitable<> {
            const auto live = searchingLink.lock();
            if (!live) co_return;
            auto reading = live->lastRestartReason();
            print("searching: " + (co_await std::move(reading)).value_or("no reason"));
        };
        spawnDetached(queue.executor(), printReason(weak), "printing the search's reason");
    });
    link->onPath([](away::AwayLink::Path path) {
        print(std::string("path ") + (path == away::AwayLink::Path::direct ? "direct" : "relayed"));
    });
    const auto path = boost::asio::co_spawn(queue.executor(), link->status(), boost::asio::use_future).get().path;
    print(std::string("path ") + (!path ? "none" : *path == away::AwayLink::Path::direct ? "direct" : "relayed"));
    print("link port " + std::to_string(link->port()));

    SessionPrinter printer;
    auto ready = printer.ready();
    auto greeted = printer.greeted();
    const auto session = dialSession(link->port(), identity, hostKeyHash, true, queue, printer);
    const bool isReady = ready.wait_for(30s) == std::future_status::ready && ready.get();
    if (isReady) session->send(Hello{WireProtocol::version, deviceName});
    if (!isReady || greeted.wait_for(30s) != std::future_status::ready || !greeted.get()) {
        print("not greeted");
        link->close();
        std::fflush(stdout);
        std::_Exit(1);
    }

    // Pings keep the host from dropping a silent Viewer, and show that the session goes on.
    std::uint32_t lastPing = 0;
    std::function<void()> pingNext = [&] {
        session->send(Ping{++lastPing, 0});
        queue.asyncAfter(pingInterval, pingNext);
    };
    queue.async(pingNext);

    int received = 0;
    sigwait(&stopSignals, &received);
    session->send(Goodbye{});
    session->cancel();
    link->close();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage(argv[0]);
    const std::filesystem::path folder = argv[1];
    const std::string command = argv[2];
    const std::vector<std::string> arguments(argv + 3, argv + argc);
    std::filesystem::create_directories(folder);
    const sigset_t stopSignals = blockStopSignals();

    const identity::Keychain keychain(folder / "keychain");
    std::optional<identity::DeviceIdentity> identity;
    try {
        identity = identity::IdentityStore::loadOrCreate(keychainService, deviceName, keychain);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Couldn't load the Viewer identity: %s\n", error.what());
        return 1;
    }

    if (command == "identity" && arguments.empty()) {
        print("key hash " + Base64Url::encode(identity->publicKeyHash()));
        return 0;
    }
    if (command == "pair" && arguments.size() == 2) {
        const auto port = positiveNumber(arguments[1]);
        if (!port) return usage(argv[0]);
        return pair(*identity, arguments[0], *port);
    }
    if (command == "dial" && !arguments.empty()) {
        const auto hostKeyHash = Base64Url::decode(arguments[0]);
        std::vector<std::string> awayArguments(arguments.begin() + 1, arguments.end());
        Duration checkTimeout = defaultCheckTimeout;
        if (awayArguments.size() >= 2 && awayArguments[awayArguments.size() - 2] == "--check-timeout") {
            const auto seconds = positiveNumber(awayArguments.back());
            if (!seconds) return usage(argv[0]);
            checkTimeout = std::chrono::seconds(*seconds);
            awayArguments.resize(awayArguments.size() - 2);
        }
        const auto options = amberglade::testing::AwayOptions::parse(awayArguments);
        if (!hostKeyHash || hostKeyHash->size() != 32 || !options || !options->rendezvous) return usage(argv[0]);
        return dialFromAway(*identity, *hostKeyHash, *options, checkTimeout, stopSignals);
    }
    return usage(argv[0]);
}

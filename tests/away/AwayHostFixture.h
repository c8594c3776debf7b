#pragma once

// The away host in virtual time, with Viewers of the test's own: each Viewer is an identity key and
// a controlling, loopback-only path agent, so offers are real sealed offers and answers lead to real
// checks over loopback. The host's mailbox line goes either to a port where nothing listens (the
// line exists but is never online) or to the fake rendezvous service. Every callback of the host is
// a spy the test reads.
//
// The runtime has threads; the virtual clock moves only when the test moves it. Checks, keepalives
// and time-outs of the agents run on that clock too, so a connect is driven by `advanceUntil`: small
// steps with short real waits between, for the datagrams the steps set off.
//
// `AwayDialFixture` puts the Viewer's dialer in place of the test's Viewers, against the same host.
#include "FakeRendezvous.h"
#include "ScriptedNetworkMonitor.h"
#include "amberglade/away/AwayDialer.h"
#include "amberglade/away/AwayEnvelope.h"
#include "amberglade/away/AwayHost.h"
#include "amberglade/away/AwayLink.h"
#include "amberglade/core/VirtualClock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace amberglade::away::testing {

using namespace std::chrono_literals;
using connectivity::PathAgent;
using connectivity::PathDescription;
using Reply = MailboxLine::Reply;
using Json = nlohmann::json;

// Runs `task` on a strand of `runtime`: its result, or what it threw, comes through the future.
template <class T>
std::future<T> spawn(Runtime& runtime, Awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime.io()), std::move(task), boost::asio::use_future);
}

template <class T>
bool isReady(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A plain UDP socket on 127.0.0.1 outside every runtime that never answers: the QUIC listener the
// proxies forward to, or a Viewer that does not take part in the checks.
class QuietSocket {
public:
    QuietSocket();
    ~QuietSocket();
    QuietSocket(const QuietSocket&) = delete;
    QuietSocket& operator=(const QuietSocket&) = delete;

    std::uint16_t port() const { return port_; }
    // A datagram waiting now: its text and the sender's port.
    std::optional<std::pair<std::string, std::uint16_t>> receive();
    void send(const std::string& text, std::uint16_t port);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One Viewer: its identity key and its current path agent. Methods block the calling (test)
// thread; the agent runs on the fixture's runtime. Close it before the runtime goes.
class Viewer {
public:
    explicit Viewer(Runtime& runtime);

    // The public key as offers carry it: 65 bytes, 0x04, X, Y.
    const Bytes& sender() const { return sender_; }
    const identity::P256PrivateKey& key() const { return key_; }
    const PathDescription& description() const { return description_; }

    // A new agent (the old one closed) and its gathered description, as before a first offer.
    const PathDescription& gather();
    // The agent's new round, as after a change of networks.
    const PathDescription& restart();
    // An offer of the current description.
    AwayOffer offer(identity::Date sentAt, std::optional<std::string> continues = std::nullopt) const;
    Bytes seal(const AwayOffer& offer, ByteView hostKey, std::string_view info = AwayEnvelope::offerInfo) const;
    AwayAnswer open(const Bytes& sealed, ByteView hostKey) const;
    // Starts the checks toward the host's description; the future resolves once they end.
    std::future<PathAgent::Path> connect(const PathDescription& host);
    // Carries one datagram over the chosen path.
    void send(const std::string& text);
    // Checks of the host that reached the agent before it knew the host's description.
    int checksSeenEarly();
    void close();

private:
    Runtime& runtime_;
    identity::P256PrivateKey key_;
    Bytes sender_;
    std::shared_ptr<PathAgent> agent_;
    PathDescription description_;
};

class AwayHostTest : public ::testing::Test {
protected:
    struct PathReport {
        std::uint16_t port = 0;
        PathAgent::Path path = PathAgent::Path::direct;
        std::string detail;
    };
    struct StateReport {
        AwayHost::State state;
        std::thread::id thread;
    };

    void SetUp() override;
    void TearDown() override;

    // The host's settings: loopback only, no STUN server; the service as given.
    Rendezvous unreachableService() const;
    Rendezvous fakeService() const;
    // A new host (the old one stopped and released), started.
    void startHost(Rendezvous rendezvous);
    void startHost() { startHost(unreachableService()); }
    // The fake service, started once; false with the reason in `whyNot_` when it cannot run here.
    bool startService();
    // A host on the fake service, registered and online.
    void startHostOnline();

    Viewer& makeViewer(bool paired = true);
    void pair(const Bytes& sender);

    identity::Date wallNow() const { return identity::Date{wallSeconds_.load()}; }
    identity::Date wallIn(double seconds) const { return identity::Date{wallSeconds_.load() + seconds}; }
    AwayOffer firstOffer(Viewer& viewer) { return viewer.offer(wallNow()); }
    Bytes hostKey() const { return identity_.privateKey().publicKeyX963(); }

    // The host's answer to one offer, awaited from a runtime strand.
    std::future<Reply> spawnAnswer(const Bytes& sender, const Bytes& payload);
    Reply answer(const Bytes& sender, const Bytes& payload);
    Reply answer(Viewer& viewer, const AwayOffer& offer) {
        return answer(viewer.sender(), viewer.seal(offer, hostKey()));
    }

    // Steps virtual time by `step` with short real waits until `done` holds; false when `most`
    // virtual time passed without.
    bool advanceUntil(const std::function<bool()>& done, Duration most = 12s, Duration step = 50ms);
    // Steps virtual time on by `total`, letting each step settle.
    void advanceBy(Duration total, Duration step = 100ms);

    // The Viewer's first offer answered and its checks run until the host reported the path; the
    // link's proxy port, or 0 on a failure (recorded).
    std::uint16_t answerAndConnect(Viewer& viewer);
    // Checks toward an answered offer's description until the host reports a path beyond the
    // `reportsBefore` it had; that report, or none on a failure (recorded).
    std::optional<PathReport> connect(Viewer& viewer, const PathDescription& host, std::size_t reportsBefore);

    // The ports of this process's UDP sockets on 127.0.0.1.
    static std::set<std::uint16_t> openLoopbackPorts();
    // The one port open now that was not in `before` and is no candidate of `host`: the new link's
    // proxy; 0 when there is not exactly one.
    static std::uint16_t newProxyPort(const std::set<std::uint16_t>& before, const PathDescription& host);

    // Spies.
    std::vector<Bytes> pairingQuestions();
    std::vector<StateReport> states();
    std::vector<PathReport> paths();
    std::vector<std::uint16_t> restarts();
    std::vector<std::string> logLines();
    std::vector<std::string> logLinesStartingWith(const std::string& prefix);
    // The log lines starting with `prefix` once there are at least `count` of them (real time).
    std::vector<std::string> waitForLog(const std::string& prefix, std::size_t count = 1,
                                        std::chrono::milliseconds timeout = 15s);
    void clearSpies();
    bool waitForState(AwayHost::State state, std::chrono::milliseconds timeout = 15s);

    // The fake service's side.
    std::optional<Json> waitForSent(const std::string& type, std::chrono::milliseconds timeout = 15s);
    std::size_t sentCount(const std::string& type) const;
    // Waits for the line's next relay request and answers it with `body` (type and id added).
    bool answerRelayRequest(Json body);
    // Everything each side sent before has been handled by the other: a challenge goes down and
    // its registration comes back in order with all other frames.
    bool roundTrip();
    // Returns once the line's queue has run what was handed to it, timer ticks included.
    void settleLine();
    // The network comes back: a line waiting to reconnect does so at once.
    void networkReturns();

    // Declared first, so they outlive the runtime whose threads call the spies.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<Bytes> paired_;
    std::vector<Bytes> pairingQuestions_;
    std::vector<StateReport> states_;
    std::vector<PathReport> paths_;
    std::vector<std::uint16_t> restarts_;
    std::vector<std::string> log_;

    VirtualClock clock_;
    Runtime runtime_{Runtime::Options{4, &clock_}};
    std::atomic<double> wallSeconds_{800'000'000};
    identity::DeviceIdentity identity_{identity::P256PrivateKey::generateCompactRepresentable(), "Test Mac"};
    QuietSocket listener_;
    int closedService_ = -1;  // a TCP socket bound on 127.0.0.1 that never listens
    std::uint16_t closedServicePort_ = 0;
    std::unique_ptr<amberglade::testing::FakeRendezvous> service_;
    std::string whyNot_;
    // The network the current host's line follows; it shares the line's queue.
    amberglade::testing::ScriptedNetwork network_;
    std::shared_ptr<AwayHost> host_;
    std::vector<std::unique_ptr<Viewer>> viewers_;
};

// The Viewer's side: its identity and the dialer's options on the fixture's runtime and clocks, for
// the fake service and the host started on it. Skipped when the fake service cannot run here.
class AwayDialFixture : public AwayHostTest {
protected:
    void SetUp() override;

    // The network that the dialer's monitors read is `dialNetwork_`.
    AwayDialerOptions dialerOptions();
    // A whole dial, with the Viewer's first check time-out `checkTimeout`, to a host online on the
    // fake service and paired with the Viewer, which is refused a relay; the link, or null on a
    // failure (recorded).
    std::shared_ptr<AwayLink> dialHost(Duration checkTimeout, bool followsNetwork, AwayDialer::Report report) {
        return dialHost(fakeService(), dialerOptions(), checkTimeout, followsNetwork, std::move(report));
    }
    // The same with the Viewer's own settings and options.
    std::shared_ptr<AwayLink> dialHost(Rendezvous rendezvous, AwayDialerOptions options, Duration checkTimeout,
                                       bool followsNetwork, AwayDialer::Report report);

    identity::DeviceIdentity viewer_{identity::P256PrivateKey::generateCompactRepresentable(), "Test Viewer"};
    amberglade::testing::ScriptedNetwork dialNetwork_;
};

}  // namespace amberglade::away::testing

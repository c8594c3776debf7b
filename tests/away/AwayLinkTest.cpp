// The Viewer's away link: which network changes and path losses start a restart search, what each
// attempt reports, how long it pauses between attempts, when it gives up, and what `close` stops.
//
// The link runs on a runtime whose clock is virtual and holds nothing but the search's pauses, so
// the test sees exactly when a pause is under way and moves time across it to the nanosecond. The
// path agents and the rendezvous requests run on runtimes of their own with the steady clock; since
// the link's clock stands still meanwhile, every attempt's times read 0 ms. The service is a
// loopback port that refuses connections, so every offer fails as `serviceUnreachable`, except where
// the fake rendezvous service answers the offer for the host.
#include "Eventually.h"
#include "FakeRendezvous.h"
#include "HelperMissing.h"
#include "ScriptedNetworkMonitor.h"
#include "amberglade/away/AwayLink.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace amberglade::away {
namespace {

using namespace std::chrono_literals;
using amberglade::testing::eventually;
using connectivity::PathAgent;
using connectivity::PathDescription;
constexpr Duration longestPause = AwayLink::longestPause;

const Bytes loopbackIPv4{127, 0, 0, 1};

// Interfaces named `names`, each on 127.0.0.1 (IPv4 only, no STUN, no NAT64): gathering is instant,
// it opens one socket per allowed name, and nothing leaves the host.
PathAgent::Options agentOptions(const std::vector<std::string>& names) {
    PathAgent::Options options;
    options.loopbackOnly = true;
    options.families = {connectivity::UdpSocket::Family::ipv4};
    options.nat64 = [](const connectivity::TransportAddress&) -> std::optional<connectivity::TransportAddress> {
        return std::nullopt;
    };
    options.interfaces = [names](connectivity::UdpSocket::Family family) {
        std::vector<PathAgent::Interface> interfaces;
        if (family != connectivity::UdpSocket::Family::ipv4) return interfaces;
        for (const auto& name : names) interfaces.push_back({name, 0, false, {loopbackIPv4}});
        return interfaces;
    };
    return options;
}

// A TCP port on 127.0.0.1 that is bound but never listens: every connection to it is refused.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no closed port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

struct Report {
    std::string line;
    Duration at;  // on the link's clock
};

class AwayLinkTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (!link_) return;
        link_->close();
        // The search holds the link until its coroutine has ended; nothing may outlive the runtimes.
        const std::weak_ptr<AwayLink> released = link_;
        link_.reset();
        EXPECT_TRUE(eventually([&] { return released.expired(); })) << "something still holds the link";
        // The agent lets go of the link's queue when its close, posted by the link's, runs on the
        // agent's runtime: that must happen before the link's runtime ends. The agent's queue is
        // serial, so a status asked for now comes after it.
        await(viewer_->status());
        if (host_) host_->close();
    }

    // A link over a gathered agent on interfaces `agentInterfaces` that follows the fake network.
    void makeLink(const std::vector<std::string>& agentInterfaces, Duration checkTimeout = 10s) {
        viewer_ = PathAgent::make(PathAgent::Role::controlling, agentOptions(agentInterfaces), agentRuntime_);
        viewerDescription_ = await(viewer_->gather(std::nullopt));
        auto proxy = LoopbackProxy::make(viewer_, LoopbackProxy::Side::client(), agentRuntime_);
        AwayDialerOptions options;
        options.runtime = &serviceRuntime_;
        options.certificateAuthorityFile = caFile_;
        const auto macKey = identity::P256PrivateKey::generateCompactRepresentable();
        AwayLink::Dialing dialing{
            "bWFj",
            macKey.publicKeyX963(),
            identity::DeviceIdentity{identity::P256PrivateKey::generateCompactRepresentable(), "Viewer"},
            Rendezvous{Url{"https", "127.0.0.1", servicePort_, ""}, std::nullopt, true},
            checkTimeout,
            options};
        link_ = AwayLink::make(
            viewer_, std::move(proxy), std::move(dialing), "sessionUfrag", network_.monitor(),
            [this](const std::string& line) {
                std::lock_guard lock(mutex_);
                reports_.push_back({line, clock_.now()});
                changed_.notify_all();
            },
            linkRuntime_);
        link_->setRestartHandler([this](bool searching) {
            std::lock_guard lock(mutex_);
            searching_.push_back(searching);
            changed_.notify_all();
        });
    }

    // A controlled agent standing for the host and the link's agent settle on their direct path.
    void connectToHost() {
        host_ = PathAgent::make(PathAgent::Role::controlled, agentOptions({"eth0"}), agentRuntime_);
        const auto hostDescription = await(host_->gather(std::nullopt));
        await(host_->setRemote(viewerDescription_));
        auto hosting = boost::asio::co_spawn(
            testQueue_.executor(), host_->connect(viewerDescription_, 10s, std::nullopt), boost::asio::use_future);
        EXPECT_EQ(await(viewer_->connect(hostDescription, 10s, std::nullopt)), PathAgent::Path::direct);
        ASSERT_EQ(hosting.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(hosting.get(), PathAgent::Path::direct);
    }

    // Hands the link a reading and waits until its queue has taken it in.
    void network(std::vector<std::string> interfaces, bool satisfied = true) {
        network_.report(NetworkPath{satisfied, std::move(interfaces)});
        await(link_->lastRestartReason());
    }

    bool waitForReports(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 15s, [&] { return reports_.size() >= count; });
    }
    // The search has ended (the restart handler was told false as often as true).
    bool waitUntilIdle(Duration timeout = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return !searching_.empty() && std::count(searching_.begin(), searching_.end(), false) ==
                                              std::count(searching_.begin(), searching_.end(), true);
        });
    }

    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<bool> searching() {
        std::lock_guard lock(mutex_);
        return searching_;
    }

    // Moves the link's clock on from pause to pause until the search has given up; forgets its reports.
    void runOut() {
        for (;;) {
            bool idle = false;
            if (!eventually([&] { return (idle = waitUntilIdle(0s)) || clock_.pendingTimers() == 1; })) {
                ADD_FAILURE() << "the search neither pauses nor ends";
                return;
            }
            if (idle) break;
            clock_.advance(longestPause);
        }
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

    // The search is pausing: its timer is the only one on the link's clock.
    bool waitForPause() {
        return eventually([&] { return clock_.pendingTimers() == 1; });
    }

    // The interfaces the agent's latest round gathered on.
    std::set<std::string> gatheredOn() {
        std::set<std::string> names;
        for (const auto& socket : await(viewer_->snapshot()).sockets) names.insert(socket.interface);
        return names;
    }

    std::string agentReport() { return await(viewer_->status()).report; }

    template <class T>
    T await(Awaitable<T> task) {
        auto future = boost::asio::co_spawn(testQueue_.executor(), std::move(task), boost::asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the coroutine never ended");
        return future.get();
    }

    VirtualClock clock_;
    Runtime agentRuntime_{Runtime::Options{2, nullptr}};
    Runtime serviceRuntime_{Runtime::Options{2, nullptr}};
    // Ended first: the link's last reference can drop on one of its threads, and the link's
    // proxy and agent live on the runtimes above until its destructor is done. A weak pointer
    // expires as that destructor begins, not when it ends.
    Runtime linkRuntime_{Runtime::Options{3, &clock_}};
    SerialQueue testQueue_{"away link test", agentRuntime_};
    ClosedPort closedPort_;
    // Where the offers go: the refusing port unless a test starts a service.
    std::uint16_t servicePort_ = closedPort_.port();
    std::string caFile_;
    // Its readings reach the link on the test thread; the link takes each over to its own queue.
    amberglade::testing::ScriptedNetwork network_;
    std::shared_ptr<PathAgent> viewer_;
    std::shared_ptr<PathAgent> host_;
    PathDescription viewerDescription_;
    std::shared_ptr<AwayLink> link_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::vector<bool> searching_;
};

std::string unreachable(int attempt, const std::string& agentReport) {
    return "Search " + std::to_string(attempt) +
           " failed waiting for the host's answer after 0 ms (gathered in 0 ms): serviceUnreachable; " + agentReport;
}

TEST_F(AwayLinkTest, OnlyAChangeOfThePrimaryInterfaceOrItsReturnStartsASearch) {
    makeLink({"eth0", "wlan0"});
    struct Step {
        const char* what;
        std::vector<std::string> interfaces;
        bool satisfied;
        std::optional<std::string> reason;  // of a search this reading starts
    };
    const std::vector<Step> steps = {
        {"the first reading, on another interface than the dial's", {"wlan0"}, true, std::nullopt},
        {"the same primary interface", {"wlan0"}, true, std::nullopt},
        {"only a secondary interface added", {"wlan0", "eth0"}, true, std::nullopt},
        {"the primary interface changed", {"eth0", "wlan0"}, true, "the network changed to eth0"},
        {"the network gone", {}, false, std::nullopt},
        {"back on the same interface", {"eth0"}, true, "the network changed to eth0"},
        {"unsatisfied, though it lists interfaces", {"wlan0"}, false, std::nullopt},
        {"satisfied without an interface", {}, true, std::nullopt},
        {"back on another interface", {"wlan0"}, true, "the network changed to wlan0"},
    };
    std::size_t searches = 0;
    std::optional<std::string> lastReason;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        network(step.interfaces, step.satisfied);
        if (step.reason) {
            ++searches;
            lastReason = step.reason;
            ASSERT_TRUE(waitForReports(1));
            runOut();
        }
        EXPECT_EQ(await(link_->lastRestartReason()), lastReason);
        const auto told = searching();
        EXPECT_EQ(std::count(told.begin(), told.end(), true), static_cast<long>(searches));
    }
}

TEST_F(AwayLinkTest, FailedAttemptsAreNumberedAndPauseLongerEachTimeUntilTwentySeconds) {
    makeLink({"eth0"});
    network({"eth0"});
    link_->restart();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(searching(), std::vector<bool>{true});
    EXPECT_EQ(await(link_->lastRestartReason()), "asked to");

    const std::vector<Duration> pauses = {500ms,  1000ms, 1500ms, 2000ms, 2000ms, 2000ms,
                                          2000ms, 2000ms, 2000ms, 2000ms, 2000ms};
    for (std::size_t index = 0; index < pauses.size(); ++index) {
        SCOPED_TRACE(index + 1);
        ASSERT_TRUE(waitForPause());
        clock_.advance(pauses[index] - 1ns);
        EXPECT_EQ(clock_.pendingTimers(), 1U) << "the pause ended early";
        clock_.advance(1ns);
        ASSERT_TRUE(waitForReports(index + 2));
    }
    // Attempt 12 began 19 s into the search; its pause runs past the deadline and nothing follows.
    ASSERT_TRUE(waitForPause());
    clock_.advance(2s);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(searching(), (std::vector<bool>{true, false}));

    const auto all = reports();
    ASSERT_EQ(all.size(), 12U);
    const std::string report = agentReport();
    for (std::size_t index = 0; index < all.size(); ++index) {
        EXPECT_EQ(all[index].line, unreachable(static_cast<int>(index + 1), report));
        if (index > 0) {
            EXPECT_EQ(all[index].at - all[index - 1].at, pauses[index - 1]);
        }
    }
    EXPECT_EQ(all.back().at - all.front().at, 19s);
}

TEST_F(AwayLinkTest, LaterAttemptsGatherOnTheInterfacesOfTheLatestReading) {
    makeLink({"eth0", "wlan0", "usb0"});
    network({"eth0"});
    network({"wlan0"});
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(gatheredOn(), (std::set<std::string>{"wlan0"}));

    // While the search runs, neither a secondary change nor a new primary interface starts another.
    network({"wlan0", "eth0"});
    ASSERT_TRUE(waitForPause());
    clock_.advance(500ms);
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(gatheredOn(), (std::set<std::string>{"wlan0", "eth0"}));

    network({"usb0"});
    link_->restart();
    ASSERT_TRUE(waitForPause());
    clock_.advance(1000ms);
    ASSERT_TRUE(waitForReports(3));
    EXPECT_EQ(gatheredOn(), (std::set<std::string>{"usb0"}));
    EXPECT_EQ(await(link_->lastRestartReason()), "the network changed to wlan0");
    EXPECT_EQ(searching(), std::vector<bool>{true});

    // An agent that can no longer gather fails the attempt's first stage: no step is done.
    viewer_->close();
    ASSERT_TRUE(waitForPause());
    clock_.advance(1500ms);
    ASSERT_TRUE(waitForReports(4));
    EXPECT_EQ(reports()[3].line, "Search 4 failed gathering after 0 ms (): noPath; " + agentReport());
}

TEST_F(AwayLinkTest, AHostThatDeclinesTheSessionEndsTheSearchAtOnce) {
    std::string whyNot;
    if (!testing::FakeRendezvous::isAvailable(whyNot)) HELPER_MISSING() << whyNot;
    const auto service = testing::FakeRendezvous::start(whyNot);
    ASSERT_TRUE(service) << whyNot;
    servicePort_ = service->port();
    caFile_ = service->caFile();
    ASSERT_TRUE(service->reply("offers", 403));
    makeLink({"eth0"});
    network({"eth0"});
    network({"wlan0"});
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(searching(), (std::vector<bool>{true, false}));
    ASSERT_EQ(reports().size(), 1U);
    EXPECT_EQ(reports()[0].line, "Search 1: the host no longer has this session");
    EXPECT_EQ(clock_.pendingTimers(), 0U);
    // The service's event may trail its answer.
    ASSERT_TRUE(service->waitFor("http"));
    EXPECT_EQ(service->count("http"), 1U);
}

TEST_F(AwayLinkTest, APathThatGoesQuietStartsASearchForThatReason) {
    makeLink({"eth0"});
    network({"eth0"});
    connectToHost();
    ASSERT_EQ(await(link_->status()).path, PathAgent::Path::direct);
    // The host's side falls silent: the agent reports the loss, and the link searches.
    host_->close();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(await(link_->lastRestartReason()), "the path went quiet");
    EXPECT_EQ(searching(), std::vector<bool>{true});
    EXPECT_EQ(reports()[0].line, unreachable(1, agentReport()));
}

TEST_F(AwayLinkTest, AfterCloseNothingStartsAndTheRestartHandlerHearsNoEnd) {
    makeLink({"eth0"});
    network({"eth0"});
    link_->restart();
    ASSERT_TRUE(waitForReports(1));
    ASSERT_TRUE(waitForPause());
    link_->close();
    EXPECT_TRUE(eventually([&] { return network_.isCancelled(); }));
    // The pause ended with the close, and no attempt followed it.
    EXPECT_TRUE(eventually([&] { return clock_.pendingTimers() == 0; }));
    link_->restart();
    network({"wlan0"});
    clock_.advance(30s);
    const std::weak_ptr<AwayLink> released = link_;
    link_.reset();
    ASSERT_TRUE(eventually([&] { return released.expired(); })) << "the search never ended";
    EXPECT_EQ(reports().size(), 1U);
    EXPECT_EQ(searching(), std::vector<bool>{true});
}

TEST_F(AwayLinkTest, AClosedLinkIgnoresEveryRequest) {
    makeLink({"eth0"});
    network({"eth0"});
    link_->close();
    link_->restart();
    network({"wlan0"});
    EXPECT_EQ(await(link_->lastRestartReason()), std::nullopt);
    EXPECT_TRUE(searching().empty());
}

}  // namespace
}  // namespace amberglade::away

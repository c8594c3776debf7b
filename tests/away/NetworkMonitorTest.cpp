/*
 * Tests how a network path is worked out and how a live monitor reports its changes. The table
 * test feeds made-up links, addresses and routes to `NetworkFacts::path`. The fixture tests change
 * a real veth pair with the `ip` command and compare the paths that the monitor's callback
 * collects in `reports_`, under a mutex shared with the test thread. The namespace has to be
 * entered before the runtime exists, and the monitor has to end before the queue and runtime below
 * it.
 */
#include "HelperMissing.h"
#include "amberglade/away/NetworkMonitor.h"

#include "ChildProcess.h"
#include "Eventually.h"

#include "amberglade/core/FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <thread>

namespace amberglade::away {

std::string describe(const NetworkPath& path) {
    std::string text = path.satisfied ? "satisfied [" : "unsatisfied [";
    for (const auto& name : path.interfaces) text += " " + name;
    return text + " ]";
}

void PrintTo(const NetworkPath& path, std::ostream* stream) { *stream << describe(path); }

namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(NetworkFactsTest, PathPutsTheDefaultRoutesInterfaceFirst) {
    using Route = NetworkFacts::DefaultRoute;
    const std::vector<NetworkFacts::Link> links = {
        {1, "lo", true, true}, {2, "eth0", true, false}, {3, "wlan0", true, false}, {4, "eth1", false, false}};
    struct Case {
        std::string name;
        std::vector<int> addressed;
        std::vector<Route> routes;
        NetworkPath expected;
    };
    // A route is a link index and a metric. The path is satisfied when a default route leads over
    // a known link that is up, even one without an address, which is then missing from the list.
    // The other addressed links keep their order behind the chosen one: with metric 600 on eth0
    // and 100 on wlan0, wlan0 leads. Loopback and down links are left out.
    const std::vector<Case> cases = {
        {"no default route", {1, 2, 3, 4}, {}, {false, {"eth0", "wlan0"}}},
        {"default route via the second", {1, 2, 3, 4}, {{3, 0}}, {true, {"wlan0", "eth0"}}},
        {"default route via a down link", {1, 2, 3, 4}, {{4, 0}}, {false, {"eth0", "wlan0"}}},
        {"default route via an unknown link", {2, 3}, {{9, 0}}, {false, {"eth0", "wlan0"}}},
        {"lower metric wins", {2, 3}, {{2, 600}, {3, 100}}, {true, {"wlan0", "eth0"}}},
        {"equal metrics keep the kernel's order", {2, 3}, {{2, 100}, {3, 100}}, {true, {"eth0", "wlan0"}}},
        {"a down link's route does not win", {2, 3}, {{4, 1}, {3, 5}}, {true, {"wlan0", "eth0"}}},
        {"default route via a link without address", {2}, {{3, 0}}, {true, {"eth0"}}},
        {"no addresses", {}, {{2, 0}}, {true, {}}},
    };
    for (const auto& c : cases) {
        const NetworkFacts facts{links, c.addressed, c.routes};
        EXPECT_EQ(facts.path(), c.expected) << c.name;
    }
}

// Runs the monitor inside a network namespace of the test's own, with a veth pair ag0/ag1 (10.213.9.1
// and .2/24) up. The test thread moves into the namespace before the runtime starts its threads, which
// inherit it; it moves back when the test ends.
class NetworkMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) HELPER_MISSING() << "making network namespaces needs root";
        namespace_ = "agmon" + std::to_string(getpid());
        if (!testing::runToEnd({"ip", "netns", "add", namespace_})) {
            // An empty name tells TearDown that there is no namespace to delete.
            namespace_.clear();
            HELPER_MISSING() << "network namespaces cannot be made here";
        }
        // Keeps a handle on the thread's own namespace so that TearDown can return to it; `setns`
        // moves the calling thread alone.
        original_ = FileDescriptor(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        const FileDescriptor target(::open(("/run/netns/" + namespace_).c_str(), O_RDONLY | O_CLOEXEC));
        if (!original_ || !target || ::setns(target.get(), CLONE_NEWNET) != 0) {
            HELPER_MISSING() << "cannot enter the test's network namespace";
        }
        entered_ = true;
        const bool linked = ip({"link", "add", "ag0", "type", "veth", "peer", "name", "ag1"}) &&
                            ip({"address", "add", "10.213.9.1/24", "dev", "ag0"}) &&
                            ip({"address", "add", "10.213.9.2/24", "dev", "ag1"}) && ip({"link", "set", "ag0", "up"}) &&
                            ip({"link", "set", "ag1", "up"});
        ASSERT_TRUE(linked);
        // A veth end counts as running only while its peer is up too, and the flag may lag behind
        // the command. Waiting keeps the first report from showing a half-ready pair.
        ASSERT_TRUE(eventually([] { return isRunning("ag0") && isRunning("ag1"); }));

        runtime_ = std::make_unique<Runtime>(Runtime::Options{2, nullptr});
        queue_ = std::make_unique<SerialQueue>("network-monitor-test", *runtime_);
        monitor_ = makeNetworkMonitor(*queue_);
    }

    // Also runs after a set-up that stopped early, so it must cope with members that were never
    // set. The monitor is destroyed on its own queue, and `sync` waits for that; then the queue
    // goes before the runtime it was built on. The namespace is deleted after the thread has left
    // it.
    void TearDown() override {
        if (queue_) queue_->sync([this] { monitor_.reset(); });
        queue_.reset();
        runtime_.reset();
        if (entered_) ::setns(original_.get(), CLONE_NEWNET);
        if (!namespace_.empty()) testing::runToEnd({"ip", "netns", "delete", namespace_});
    }

    bool ip(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"ip", "-n", namespace_};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return testing::runToEnd(command);
    }

    // The ioctl answers for the namespace in which the socket was made, that of the calling
    // thread. The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated. An
    // unknown name gives false, so callers can poll.
    static bool isRunning(const std::string& name) {
        const FileDescriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        name.copy(request.ifr_name, IFNAMSIZ - 1);
        if (::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) return false;
        return (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
    }

    // The names in the kernel's order of their links.
    static std::vector<std::string> inKernelOrder(std::vector<std::string> names) {
        // One command makes both ends, so the test asks for their indexes instead of assuming that
        // ag0 comes first. The calling thread must be inside the namespace.
        std::sort(names.begin(), names.end(),
                  [](const auto& a, const auto& b) { return if_nametoindex(a.c_str()) < if_nametoindex(b.c_str()); });
        return names;
    }

    void start() {
        monitor_->start([this](const NetworkPath& path) {
            const std::lock_guard lock(mutex_);
            reports_.push_back(path);
        });
    }

    std::vector<NetworkPath> reports() {
        const std::lock_guard lock(mutex_);
        return reports_;
    }

    std::string lastReport() {
        const auto all = reports();
        return all.empty() ? "none" : describe(all.back());
    }

    bool lastReportIs(const NetworkPath& expected) {
        return eventually([&] {
            const auto all = reports();
            return !all.empty() && all.back() == expected;
        });
    }

    std::string namespace_;
    FileDescriptor original_;
    bool entered_ = false;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<NetworkMonitor> monitor_;
    // Declared after the monitor and so destroyed before it. The monitor's callback uses the mutex
    // and the list, so TearDown must already have ended the monitor.
    std::mutex mutex_;
    std::vector<NetworkPath> reports_;
};

TEST_F(NetworkMonitorTest, FollowsLinksAndDefaultRoutes) {
    const auto both = inKernelOrder({"ag0", "ag1"});
    struct Step {
        std::vector<std::string> command;
        NetworkPath expected;
    };
    // Each step starts from the state the one before it left. Taking down either end stops its
    // peer as well, so the path becomes empty. Bringing ag0 up again restores both links but not
    // the default route, which the kernel dropped when the link went down.
    const std::vector<Step> steps = {
        {{}, {false, both}},
        {{"route", "add", "default", "dev", "ag1"}, {true, {"ag1", "ag0"}}},
        {{"route", "del", "default"}, {false, both}},
        {{"link", "set", "ag1", "down"}, {false, {}}},
        {{"link", "set", "ag1", "up"}, {false, both}},
        {{"route", "add", "default", "via", "10.213.9.2", "dev", "ag0"}, {true, {"ag0", "ag1"}}},
        {{"link", "set", "ag0", "down"}, {false, {}}},
        {{"link", "set", "ag0", "up"}, {false, both}},
    };
    start();
    for (const auto& step : steps) {
        const std::string name = step.command.empty() ? "start" : step.command[0] + " " + step.command[1];
        SCOPED_TRACE(name + ", expecting " + describe(step.expected));
        if (!step.command.empty()) {
            ASSERT_TRUE(ip(step.command));
        }
        ASSERT_TRUE(lastReportIs(step.expected)) << "last report: " << lastReport();
    }
    const auto all = reports();
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]) << "reported twice in a row";
}

TEST_F(NetworkMonitorTest, AddressChurnThatLeavesThePathAsItWasReportsNothing) {
    const NetworkPath initial{false, inKernelOrder({"ag0", "ag1"})};
    start();
    ASSERT_TRUE(lastReportIs(initial));

    const auto batch = std::filesystem::temp_directory_path() / ("amberglade-churn-" + std::to_string(getpid()));
    {
        // The inner scope closes the file, and so flushes it, before `ip` reads it.
        std::ofstream commands(batch);
        // 60 adds and the matching 60 deletes leave the addresses as they were. One batch run
        // keeps the changes close together.
        for (int host = 10; host < 40; ++host) {
            commands << "address add 10.213.11." << host << "/32 dev ag0\n";
            commands << "address add 10.213.12." << host << "/32 dev ag1\n";
        }
        for (int host = 10; host < 40; ++host) {
            commands << "address del 10.213.11." << host << "/32 dev ag0\n";
            commands << "address del 10.213.12." << host << "/32 dev ag1\n";
        }
    }
    const bool churned = ip({"-batch", batch.string()});
    std::filesystem::remove(batch);
    ASSERT_TRUE(churned);
    // Gives a wrong report of the churn time to arrive before the next change; the assertion below
    // holds however long this takes.
    std::this_thread::sleep_for(3 * NetworkMonitor::quietPeriod);

    const NetworkPath routed{true, {"ag0", "ag1"}};
    ASSERT_TRUE(ip({"route", "add", "default", "dev", "ag0"}));
    ASSERT_TRUE(lastReportIs(routed));
    const auto all = reports();
    // The two are the initial path and the routed one. A report during the churn would raise the
    // count, even if a later one returned to the initial path.
    ASSERT_EQ(all.size(), 2u) << "reported: " << ::testing::PrintToString(all);
    EXPECT_EQ(all.front(), initial);
}

}  // namespace
}  // namespace amberglade::away

// The Viewer's dial: the host's key, gathering, the sealed offer and answer, the first checks, and the
// link that carries the path found.
#include "amberglade/away/AwayDialer.h"

#include "amberglade/away/AwayLink.h"
#include "amberglade/away/LoopbackProxy.h"
#include "amberglade/connectivity/PathAgent.h"
#include "amberglade/core/OnFailure.h"

#include <exception>
#include <optional>
#include <set>

namespace amberglade::away {
namespace {

using connectivity::PathAgent;
using connectivity::PathDescription;
using connectivity::TransportAddress;

Runtime& runtimeOf(const AwayDialerOptions& options) { return options.runtime ? *options.runtime : Runtime::shared(); }

struct StunServers {
    std::optional<TransportAddress> server;
    std::optional<TransportAddress> ipv4;
};

// An IPv6-only answer means an IPv6-only network, where the IPv4 address, if the name has one,
// still reaches the server through NAT64.
Awaitable<StunServers> stunServers(std::optional<Rendezvous::Server> configured, const AwayDialerOptions& options) {
    StunServers servers;
    if (!configured) co_return servers;
    Runtime& runtime = runtimeOf(options);
    auto resolving = resolve(*configured, AF_UNSPEC, options.lookup, runtime);
    servers.server = co_await std::move(resolving);
    if (servers.server && !servers.server->isIPv4()) {
        auto resolvingIPv4 = resolve(*configured, AF_INET, options.lookup, runtime);
        servers.ipv4 = co_await std::move(resolvingIPv4);
    }
    co_return servers;
}

std::string preferringText(const std::optional<std::string>& preferred) { return preferred.value_or("none"); }

}  // namespace

Awaitable<std::shared_ptr<AwayLink>> AwayDialer::dial(Bytes macKeyHash, identity::DeviceIdentity identity,
                                                      Rendezvous rendezvous, Duration checkTimeout, bool followsNetwork,
                                                      Report report, AwayDialerOptions options) {
    Runtime& runtime = runtimeOf(options);
    const std::string id = macID(macKeyHash);
    auto fetching = fetchKey(id, macKeyHash, rendezvous, options);
    const Bytes macKey = co_await std::move(fetching);

    auto resolving = stunServers(rendezvous.stunServer, options);
    const StunServers stun = co_await std::move(resolving);
    PathAgent::Options agentOptions;
    agentOptions.stunServer = stun.server;
    agentOptions.stunServerIPv4 = stun.ipv4;
    agentOptions.loopbackOnly = rendezvous.loopbackOnly;
    const auto agent = PathAgent::make(PathAgent::Role::controlling, std::move(agentOptions), runtime);

    // Interface handling is for a Viewer that follows the network on real interfaces.
    const bool followsInterfaces = followsNetwork && !rendezvous.loopbackOnly;
    std::vector<std::string> interfaces;
    if (followsInterfaces) {
        auto listing = currentInterfaces(options);
        interfaces = co_await std::move(listing);
    }
    std::optional<std::set<std::string>> allowed;
    if (!interfaces.empty()) allowed.emplace(interfaces.begin(), interfaces.end());

    // Whatever fails from here on leaves nothing open behind it.
    OnFailure closeAgent([&agent] { agent->close(); });
    auto gathering = agent->gather(std::move(allowed));
    const PathDescription local = co_await std::move(gathering);
    const AwayOffer offer(local, options.wallClock(), std::nullopt);

    const auto proxy = LoopbackProxy::make(agent, LoopbackProxy::Side::client(), runtime);
    OnFailure closeProxy([&proxy] { proxy->close(); });

    auto posting = post(offer, id, macKey, identity, rendezvous, options);
    const AwayAnswer answer = co_await std::move(posting);

    const std::optional<std::string> preferred =
        interfaces.empty() ? std::nullopt : std::optional<std::string>(interfaces.front());
    const Duration checksStarted = runtime.clock().now();
    bool found = false;
    try {
        auto connecting = agent->connect(answer.path, checkTimeout, preferred);
        co_await std::move(connecting);
        found = true;
    } catch (const std::exception&) {
        // The checks' own error says less than the agent's report does.
    }
    auto reading = agent->status();
    const PathAgent::Status status = co_await std::move(reading);
    const std::string& agentReport = status.report;
    const std::optional<std::string> description = found ? status.pathDescription : std::nullopt;
    const std::string checks = std::to_string(roundedMilliseconds(runtime.clock().now() - checksStarted)) +
                               " ms of checks, preferring " + preferringText(preferred) + ": " + agentReport;
    if (!found) {
        if (report) report("No path after " + checks);
        throw DialError(DialError::Case::noPath);
    }
    if (report) report("Found " + description.value_or("a path") + " after " + checks);

    std::unique_ptr<NetworkMonitor> monitor;
    if (followsInterfaces) {
        // The link's queue does not exist yet; the link moves the monitor's reports onto it.
        SerialQueue monitorQueue("com.brel.amberglade.link-network", runtime);
        monitor = options.makeNetworkMonitor(monitorQueue);
    }
    AwayLink::Dialing dialing{id, macKey, identity, rendezvous, checkTimeout, options};
    co_return AwayLink::make(agent, proxy, std::move(dialing), offer.path.ufrag, std::move(monitor), std::move(report),
                             runtime);
}

Awaitable<std::vector<std::string>> AwayDialer::currentInterfaces(AwayDialerOptions options) {
    // The first reading, or the fallback, settles `names`; whatever comes later finds `isDone`.
    struct Reading {
        explicit Reading(Runtime& runtime) : queue("com.brel.amberglade.first-interface", runtime) {}
        SerialQueue queue;
        Completion<std::vector<std::string>> names;
        // Only on the queue:
        std::unique_ptr<NetworkMonitor> monitor;
        bool isDone = false;

        void finish(std::vector<std::string> found) {
            if (isDone) return;
            isDone = true;
            if (monitor) monitor->cancel();
            names.resolve(std::move(found));
        }
    };

    const auto reading = std::make_shared<Reading>(runtimeOf(options));
    auto waiting = reading->names.wait();
    reading->queue.async([reading, makeMonitor = std::move(options.makeNetworkMonitor)] {
        // The fallback holds the reading until it is due; the monitor's handler must not, or the
        // reading would hold itself through its own monitor.
        reading->queue.asyncAfter(interfacesWait, [reading] { reading->finish({}); });
        try {
            reading->monitor = makeMonitor(reading->queue);
        } catch (const std::exception&) {
            reading->finish({});
            return;
        }
        reading->monitor->start([weak = std::weak_ptr<Reading>(reading)](const NetworkPath& path) {
            const auto self = weak.lock();
            if (!self) return;
            self->finish(path.satisfied ? path.interfaces : std::vector<std::string>{});
        });
    });
    co_return co_await std::move(waiting);
}

}  // namespace amberglade::away

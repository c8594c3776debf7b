#include "amberglade/away/AwayEnvelope.h"
#include "amberglade/away/AwayHost.h"
#include "amberglade/connectivity/Digests.h"
#include "amberglade/core/WhileAlive.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace amberglade::away {
namespace {

using connectivity::PathAgent;
using connectivity::PathDescription;
using Reply = MailboxLine::Reply;

std::string milliseconds(Duration duration) { return std::to_string(roundedMilliseconds(duration)); }

// What a connect task reports through, copied so that it outlives the away host.
struct Reporting {
    std::function<void(std::uint16_t, AwayHost::Path, const std::string&)> onPath;
    std::function<void(const std::string&)> log;

    void logLine(const std::string& line) const {
        if (log) log(line);
    }
};

// The path the checks chose, reported; the agent's status then, whose words for the pair are
// "a path" when it has none.
Awaitable<PathAgent::Status> reportPath(PathAgent& agent, std::uint16_t port, AwayHost::Path path,
                                        const Reporting& reporting) {
    auto reading = agent.status();
    PathAgent::Status status = co_await std::move(reading);
    if (reporting.onPath) reporting.onPath(port, path, status.pathDescription.value_or(""));
    if (!status.pathDescription) status.pathDescription = "a path";
    co_return status;
}

}  // namespace

Awaitable<Reply> AwayHost::handleOffer(Bytes sender, Bytes payload, MailboxLine::OfferEnded ended) {
    try {
        co_return co_await answer(std::move(sender), std::move(payload), std::move(ended));
    } catch (const std::exception&) {
        // Every step that can fail after the offer was accepted closes what it made and answers
        // on its own; what is left here are failures before anything was made.
    }
    co_return Reply::unable();
}

Awaitable<Reply> AwayHost::answer(Bytes sender, Bytes payload, MailboxLine::OfferEnded ended) {
    if (!AwayEnvelope::isValidPublicKey(sender)) co_return Reply::decline();
    if (!callbacks_.isPaired || !callbacks_.isPaired(connectivity::sha256(sender))) co_return Reply::decline();

    AwayOffer offer;
    try {
        const Bytes plaintext = AwayEnvelope::open(payload, sender, identity_.privateKey(), AwayEnvelope::offerInfo);
        offer = AwayOffer::decode(plaintext);
    } catch (const std::exception&) {
        co_return Reply::decline();
    }
    if (offer.version != AwayOffer::currentVersion) co_return Reply::decline();
    if (!offer.isFresh(options_.wallClock)) co_return Reply::decline();

    auto guarding = onQueue(queue_, [&] { return shouldAnswer(offer.path.ufrag); });
    if (!co_await std::move(guarding)) co_return Reply::decline();

    if (offer.continues) co_return co_await answerContinued(std::move(sender), std::move(offer));
    co_return co_await answerFirst(std::move(sender), std::move(offer), std::move(ended));
}

Awaitable<Reply> AwayHost::answerFirst(Bytes sender, AwayOffer offer, MailboxLine::OfferEnded ended) {
    std::optional<connectivity::TransportAddress> stunServer;
    if (rendezvous_.stunServer) {
        auto resolving = resolve(*rendezvous_.stunServer, AF_UNSPEC, options_.line.lookup, runtime_);
        stunServer = co_await std::move(resolving);
    }
    const Relay relay = co_await relayServer();

    PathAgent::Options agentOptions;
    agentOptions.stunServer = stunServer;
    agentOptions.relay = relay.server;
    agentOptions.loopbackOnly = rendezvous_.loopbackOnly;
    const auto agent = PathAgent::make(PathAgent::Role::controlled, std::move(agentOptions), runtime_);

    PathDescription local;
    try {
        auto gathering = agent->gather(std::nullopt);
        local = co_await std::move(gathering);
    } catch (const std::exception&) {
        agent->close();
        co_return Reply::unable();
    }
    followPath(agent);

    std::shared_ptr<LoopbackProxy> proxy;
    Bytes sealed;
    try {
        auto remoteSet = agent->setRemote(offer.path);
        co_await std::move(remoteSet);
        proxy = LoopbackProxy::make(agent, LoopbackProxy::Side::server(listenerPort_), runtime_);
        sealed = sealAnswer(local, offer, sender);
    } catch (const std::exception&) {
        if (proxy) proxy->close();
        agent->close();
        co_return Reply::unable();
    }
    co_await forgetFailedRelay(relay, *agent);

    auto adding = onQueue(queue_, [&] {
        return addLink(Link{sender, offer.path.ufrag, agent, proxy, offer.sentAt}, ended);
    });
    if (!co_await std::move(adding)) {
        proxy->close();
        agent->close();
        co_return Reply::unable();
    }
    startFirstConnect(agent, std::move(offer), proxy->port());
    co_return Reply::answer(std::move(sealed));
}

Awaitable<Reply> AwayHost::answerContinued(Bytes sender, AwayOffer offer) {
    auto finding = onQueue(queue_, [&] { return link(sender, *offer.continues); });
    const std::optional<Link> found = co_await std::move(finding);
    if (!found) co_return Reply::decline();
    const std::uint16_t port = found->proxy->port();
    if (callbacks_.onRestart) callbacks_.onRestart(port);
    co_await onQueue(queue_, [&] { countConnects(found->agent, 1); });

    const Duration start = clock().now();
    const Relay relay = co_await relayServer();
    std::string failure;
    try {
        auto restarting = found->agent->restart(relay.server, std::nullopt);
        const PathDescription local = co_await std::move(restarting);
        auto remoteSet = found->agent->setRemote(offer.path);
        co_await std::move(remoteSet);
        co_await forgetFailedRelay(relay, *found->agent);
        Bytes sealed = sealAnswer(local, offer, sender);
        const Duration answering = clock().now() - start;
        startContinuedConnect(found->agent, std::move(offer), port, start, answering);
        co_return Reply::answer(std::move(sealed));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    connectEnded(weak_from_this(), found->agent);
    log("Couldn't answer a Viewer that changed networks: " + failure);
    co_return Reply::unable();
}

Bytes AwayHost::sealAnswer(const PathDescription& path, const AwayOffer& offer, const Bytes& viewer) const {
    return AwayEnvelope::seal(AwayAnswer(path, offer), viewer, identity_.privateKey(), AwayEnvelope::answerInfo);
}

bool AwayHost::shouldAnswer(const std::string& ufrag) {
    queue_.assertCurrent();
    const Duration now = clock().now();
    std::erase_if(answered_, [&](const auto& entry) { return now - entry.second >= replayWindow; });
    if (answered_.contains(ufrag)) return false;
    answered_.emplace(ufrag, now);
    return true;
}

Awaitable<AwayHost::Relay> AwayHost::relayServer() {
    std::optional<RelayEntry> cached;
    std::shared_ptr<MailboxLine> line;
    co_await onQueue(queue_, [&] {
        if (relay_ && clock().now() < relay_->until) cached = relay_->entry;
        line = line_;
    });

    if (!cached) {
        if (!line) {
            log("No relay for this Viewer: " + RelayProblem::offline().description());
            co_return Relay{};
        }
        auto asking = line->relayEntry();
        const MailboxLine::RelayResult result = co_await std::move(asking);
        if (const auto* problem = std::get_if<RelayProblem>(&result)) {
            log("No relay for this Viewer: " + problem->description());
            co_return Relay{};
        }
        cached = std::get<RelayEntry>(result);
        co_await onQueue(queue_, [&] { relay_ = CachedRelay{*cached, clock().now() + relayCachePeriod}; });
    }

    auto resolving = cached->resolved(options_.line.lookup, runtime_);
    auto server = co_await std::move(resolving);
    if (!server) {
        log("No relay for this Viewer: its name didn't resolve");
        co_await forgetRelay(*cached);
    }
    co_return Relay{std::move(server), std::move(cached)};
}

// Credentials the relay refuses (expired, say), a relay that never answers (gone, or named by a
// broken service) or one too slow to serve an answer in time would otherwise be offered to every
// Viewer for hours, each waiting out its budget; the next offer asks the service for a fresh entry
// instead.
Awaitable<> AwayHost::forgetFailedRelay(const Relay& relay, PathAgent& agent) {
    if (!relay.entry) co_return;
    auto reading = agent.status();
    if (!(co_await std::move(reading)).relayFailed) co_return;
    co_await forgetRelay(*relay.entry);
}

Awaitable<> AwayHost::forgetRelay(const RelayEntry& entry) {
    co_await onQueue(queue_, [&] {
        if (relay_ && relay_->entry == entry) relay_.reset();
    });
}

// The host learns of a pair the Viewer nominates later (an upgrade from the relay to a direct pair,
// say) only through the agent's path handler: the connect that reported the first path is over.
void AwayHost::followPath(const std::shared_ptr<PathAgent>& agent) {
    agent->setPathHandler([weak = weak_from_this(), weakAgent = std::weak_ptr<PathAgent>(agent)](
                              Path path, const std::optional<std::string>& description) {
        const auto self = weak.lock();
        if (!self) return;
        self->queue_.async([weak, weakAgent, path, description] {
            const auto host = weak.lock();
            const auto liveAgent = weakAgent.lock();
            if (host && liveAgent) host->pathAdopted(liveAgent, path, description);
        });
    });
}

void AwayHost::pathAdopted(const std::shared_ptr<PathAgent>& adopting, Path adopted,
                           const std::optional<std::string>& description) {
    queue_.assertCurrent();
    const auto found =
        std::find_if(links_.begin(), links_.end(), [&](const Link& link) { return link.agent == adopting; });
    if (found == links_.end()) return;
    const std::optional<Path> before = std::exchange(found->path, adopted);
    // The first path is the connect's to report, with the time its checks took.
    if (found->connects > 0 || !before || before == adopted) return;
    // The words are those of the path adopted: by the time the report is read, the agent may have
    // adopted another one.
    auto task = [](std::shared_ptr<PathAgent> agent, std::uint16_t port, Path path, std::string words, Path previous,
                   Reporting reporting) -> Awaitable<> {
        if (reporting.onPath) reporting.onPath(port, path, words);
        auto reading = agent->status();
        const PathAgent::Status status = co_await std::move(reading);
        reporting.logLine("The Viewer moved from a " + std::string(text(previous)) + " path to " +
                          (words.empty() ? std::string("a path") : words) + ": " + status.report);
    };
    spawnDetached(boost::asio::make_strand(runtime_.io()),
                  task(adopting, found->proxy->port(), adopted, description.value_or(""), *before,
                       Reporting{callbacks_.onPath, callbacks_.log}),
                  "reporting a Viewer's new path");
}

void AwayHost::countConnects(const std::shared_ptr<PathAgent>& agent, int change) {
    queue_.assertCurrent();
    for (auto& link : links_) {
        if (link.agent == agent) link.connects += change;
    }
}

void AwayHost::connectEnded(const std::weak_ptr<AwayHost>& weak, const std::shared_ptr<PathAgent>& agent) {
    const auto self = weak.lock();
    if (!self) return;
    self->queue_.async(whileAlive(weak, &AwayHost::countConnects, agent, -1));
}

void AwayHost::startFirstConnect(std::shared_ptr<PathAgent> viewerAgent, AwayOffer viewerOffer,
                                 std::uint16_t proxyPort) {
    auto task = [](std::weak_ptr<AwayHost> weak, std::shared_ptr<PathAgent> agent, AwayOffer offer, std::uint16_t port,
                   Reporting reporting, Clock& clock) -> Awaitable<> {
        const Duration start = clock.now();
        bool failed = false;
        try {
            auto connecting = agent->connect(offer.path, connectTimeout, std::nullopt);
            const Path path = co_await std::move(connecting);
            auto reported = reportPath(*agent, port, path, reporting);
            const PathAgent::Status status = co_await std::move(reported);
            reporting.logLine("The Viewer chose " + *status.pathDescription + " after " +
                              milliseconds(clock.now() - start) + " ms: " + status.report);
        } catch (const PathAgent::AgentError& error) {
            failed = error.errorCase() != PathAgent::AgentError::Case::restarted;
        } catch (const std::exception&) {
            failed = true;
        }
        AwayHost::connectEnded(weak, agent);
        if (!failed) co_return;
        auto reading = agent->status();
        const PathAgent::Status status = co_await std::move(reading);
        reporting.logLine("No path to a Viewer after " + milliseconds(clock.now() - start) + " ms: " + status.report);
        if (const auto self = weak.lock()) {
            self->queue_.async([self, agent] { self->removeLinks(agent); });
        }
    };
    spawnDetached(boost::asio::make_strand(runtime_.io()),
                  task(weak_from_this(), std::move(viewerAgent), std::move(viewerOffer), proxyPort,
                       Reporting{callbacks_.onPath, callbacks_.log}, clock()),
                  "the first connect of a Viewer from away");
}

void AwayHost::startContinuedConnect(std::shared_ptr<PathAgent> viewerAgent, AwayOffer viewerOffer,
                                     std::uint16_t proxyPort, Duration offerArrived, Duration answeredIn) {
    auto task = [](std::weak_ptr<AwayHost> weak, std::shared_ptr<PathAgent> agent, AwayOffer offer, std::uint16_t port,
                   Duration start, Duration answering, Reporting reporting, Clock& clock) -> Awaitable<> {
        std::string failure;
        try {
            auto connecting = agent->connect(offer.path, connectTimeout, std::nullopt);
            const Path path = co_await std::move(connecting);
            auto reported = reportPath(*agent, port, path, reporting);
            const PathAgent::Status status = co_await std::move(reported);
            reporting.logLine("After the Viewer changed networks, it chose " + *status.pathDescription + " " +
                              milliseconds(clock.now() - start) + " ms after its offer, answered after " +
                              milliseconds(answering) + " ms: " + status.report);
            AwayHost::connectEnded(weak, agent);
            co_return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        AwayHost::connectEnded(weak, agent);
        auto reading = agent->status();
        const PathAgent::Status status = co_await std::move(reading);
        reporting.logLine("After the Viewer changed networks, no path " + milliseconds(clock.now() - start) +
                          " ms after its offer, answered after " + milliseconds(answering) + " ms: " + failure + "; " +
                          status.report);
    };
    spawnDetached(boost::asio::make_strand(runtime_.io()),
                  task(weak_from_this(), std::move(viewerAgent), std::move(viewerOffer), proxyPort, offerArrived,
                       answeredIn, Reporting{callbacks_.onPath, callbacks_.log}, clock()),
                  "the connect of a Viewer that changed networks");
}

}  // namespace amberglade::away

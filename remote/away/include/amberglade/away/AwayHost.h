#pragma once

#include "amberglade/away/AwayMessages.h"
#include "amberglade/away/AwayState.h"
#include "amberglade/away/LoopbackProxy.h"
#include "amberglade/away/MailboxLine.h"
#include "amberglade/away/Rendezvous.h"
#include "amberglade/connectivity/PathAgent.h"
#include "amberglade/core/Async.h"
#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/DeviceIdentity.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::away {

// What the away host takes from the system, for tests to replace.
struct AwayHostOptions {
    // The mailbox line's; its runtime also serves the away host, its path agents and proxies.
    MailboxLineOptions line;
    // Judges the offers' freshness.
    WallClock wallClock = identity::Date::now;
};

// The host's side of access from away: keeps the mailbox line to the rendezvous service, answers
// the sealed offers of paired Viewers, and keeps one link per answered Viewer, a path agent in the
// controlled role with a loopback proxy in front of the QUIC listener. A Viewer's QUIC session
// reaches the listener through its link's proxy, from 127.0.0.1 and the proxy's port.
//
// From an offer to a session, for a reader crossing the folders:
//  1. The rendezvous service hands a sealed offer down the mailbox line (mailbox/), which queues it
//     fairly per sender and passes it to `handleOffer` in a coroutine of its own.
//  2. The offer is opened (sealing/) only for a paired Viewer's key, and answered only when fresh and
//     its user fragment is new (the replay guard, on this queue).
//  3. A first offer gets a controlled path agent (connectivity), which gathers its candidates, with
//     a relay from the cache or asked of the service down the line; a loopback proxy (proxy/) in
//     front of the QUIC listener; and a link on this queue. The sealed answer goes back up the line,
//     and a connect task waits for the Viewer's checks to nominate a pair (`onPath`).
//  4. The Viewer's QUIC datagrams travel agent -> proxy -> listener, so the host server sees a
//     session from 127.0.0.1 and the proxy's port, which names the link and its path.
//  5. A Viewer that changed networks sends an offer that continues its session: the link's agent
//     restarts in place (`onRestart`), and the QUIC session carries on over the new path.
//  6. The sweep closes links whose proxy fell silent for a minute; a Viewer keeps one link, the
//     host the four newest.
//
// Threads: the links, the replay guard and the relay cache live on the away host's queue
// ("com.brel.amberglade.away"), which never waits on anything: it only posts to the links' proxies
// and agents. `start`, `stop` and `path` wait on that queue, so they are for threads the runtime does
// not own (the GUI thread). Offers are answered and links connected in coroutines that hop onto the
// queue for their short sections. Callbacks: `onState` on the line's queue (the final `off` on the
// thread calling `stop`); `isPaired`, `onRestart`, `onPath` and `log` on runtime threads, possibly at
// once for different Viewers. Owned through a shared pointer; the line, the sweeper and the tasks
// hold it weakly.
class AwayHost : public std::enable_shared_from_this<AwayHost> {
public:
    using State = AwayState;
    using Path = connectivity::PathKind;

    struct Callbacks {
        // Whether the device with this 32-byte key hash is paired.
        std::function<bool(const Bytes& keyHash)> isPaired;
        std::function<void(State state)> onState;
        // A link found its path, or the Viewer moved it to another: the proxy's port, direct or
        // relayed, the agent's words for the pair.
        std::function<void(std::uint16_t port, Path path, const std::string& detail)> onPath;
        // A Viewer that changed networks reconnects through the link with this proxy port.
        std::function<void(std::uint16_t port)> onRestart;
        std::function<void(const std::string& line)> log;
    };

    static constexpr std::size_t mostLinks = 4;
    // How long an answered offer's user fragment is refused. Twice the freshness window: an offer
    // dated up to 120 s ahead stays fresh for 240 s after it was first answered.
    static constexpr Duration replayWindow = std::chrono::seconds(240);
    static constexpr Duration relayCachePeriod = std::chrono::hours(5);
    static constexpr Duration connectTimeout = std::chrono::seconds(10);
    static constexpr Duration idleLimit = std::chrono::seconds(60);
    static constexpr Duration sweepInterval = std::chrono::seconds(15);

    // Starts nothing.
    static std::shared_ptr<AwayHost> make(identity::DeviceIdentity identity, std::uint16_t listenerPort,
                                          Rendezvous rendezvous, Callbacks callbacks, AwayHostOptions options = {});
    ~AwayHost();
    AwayHost(const AwayHost&) = delete;
    AwayHost& operator=(const AwayHost&) = delete;

    std::uint16_t listenerPort() const { return listenerPort_; }

    // Creates and starts the line and the sweeper; does nothing while running.
    void start();
    // Closes every link (proxy, then agent, each on its own queue), forgets the relay, stops the
    // line, then reports `off` on the calling thread. The host may be started again.
    void stop();
    // The path of the link whose proxy has this port, as its agent last reported it; none before
    // the agent adopted one, or without such a link.
    std::optional<Path> path(std::uint16_t loopbackPort);

    // Answers one offer as the line received it. Never throws. Once `ended` is cancelled the answer
    // can no longer reach the Viewer, and the offer makes no link.
    Awaitable<MailboxLine::Reply> handleOffer(Bytes sender, Bytes payload, MailboxLine::OfferEnded ended = {});

private:
    struct Private {};

public:
    AwayHost(Private, identity::DeviceIdentity identity, std::uint16_t listenerPort, Rendezvous rendezvous,
             Callbacks callbacks, AwayHostOptions options);

private:
    struct Link {
        Bytes viewer;         // the Viewer's 65-byte key as its offer carried it
        std::string session;  // the user fragment of the link's first offer
        std::shared_ptr<connectivity::PathAgent> agent;
        std::shared_ptr<LoopbackProxy> proxy;
        // When the Viewer built the offer the link answers, by its own clock.
        identity::Date offered;
        // As the agent last reported it.
        std::optional<Path> path;
        // Connects under way (a continued offer's restart ends the one before): each reports the path
        // it finds; a switch while none runs is reported as it comes.
        int connects = 1;
    };
    struct CachedRelay {
        RelayEntry entry;
        Duration until;
    };
    // A relay for one offer, and the cached entry it came from, if any.
    struct Relay {
        std::optional<connectivity::RelayServer> server;
        std::optional<RelayEntry> entry;
    };

    // Answering, off every queue.
    Awaitable<MailboxLine::Reply> answer(Bytes sender, Bytes payload, MailboxLine::OfferEnded ended);
    Awaitable<MailboxLine::Reply> answerFirst(Bytes sender, AwayOffer offer, MailboxLine::OfferEnded ended);
    Awaitable<MailboxLine::Reply> answerContinued(Bytes sender, AwayOffer offer);
    Awaitable<Relay> relayServer();
    Awaitable<> forgetFailedRelay(const Relay& relay, connectivity::PathAgent& agent);
    // Drops the cached entry if it is still `entry`, so the next offer asks the service again.
    Awaitable<> forgetRelay(const RelayEntry& entry);
    void followPath(const std::shared_ptr<connectivity::PathAgent>& agent);
    Bytes sealAnswer(const connectivity::PathDescription& path, const AwayOffer& offer, const Bytes& viewer) const;
    void startFirstConnect(std::shared_ptr<connectivity::PathAgent> agent, AwayOffer offer, std::uint16_t port);
    void startContinuedConnect(std::shared_ptr<connectivity::PathAgent> agent, AwayOffer offer, std::uint16_t port,
                               Duration start, Duration answering);
    // Any thread: the connect of the link with this agent ended.
    static void connectEnded(const std::weak_ptr<AwayHost>& weak,
                             const std::shared_ptr<connectivity::PathAgent>& agent);

    // On the queue.
    bool shouldAnswer(const std::string& ufrag);
    bool addLink(Link link, const MailboxLine::OfferEnded& ended);
    std::optional<Link> link(const Bytes& viewer, const std::string& session) const;
    void removeLinks(const std::shared_ptr<connectivity::PathAgent>& agent);
    void sweep();
    void pathAdopted(const std::shared_ptr<connectivity::PathAgent>& agent, Path path,
                     const std::optional<std::string>& description);
    void countConnects(const std::shared_ptr<connectivity::PathAgent>& agent, int change);
    static void closeLink(const Link& link);

    Clock& clock() const { return queue_.clock(); }
    void log(const std::string& line) const;

    const identity::DeviceIdentity identity_;
    const std::uint16_t listenerPort_;
    const Rendezvous rendezvous_;
    const Callbacks callbacks_;
    const AwayHostOptions options_;
    Runtime& runtime_;
    mutable SerialQueue queue_;

    // Only on the queue:
    std::shared_ptr<MailboxLine> line_;
    std::vector<Link> links_;
    std::map<std::string, Duration> answered_;
    std::optional<CachedRelay> relay_;
    std::unique_ptr<RepeatingTimer> sweeper_;
};

}  // namespace amberglade::away

#pragma once

#include "amberglade/away/AwayDialer.h"
#include "amberglade/away/LoopbackProxy.h"
#include "amberglade/away/NetworkMonitor.h"
#include "amberglade/away/Rendezvous.h"
#include "amberglade/connectivity/PathAgent.h"
#include "amberglade/core/Async.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/DeviceIdentity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace amberglade::away {

// What a dial hands the Viewer: the loopback port its QUIC client dials, the path agent and proxy
// that carry the datagrams, and the restart search that finds a new path after the Viewer's network
// changed or the path was lost, continuing the same session with the host.
//
// Threads: the changing fields live on the link's queue ("com.brel.amberglade.link"). Every public
// operation is safe from any thread and waits on nothing: readings are awaitables that resume their
// caller on its own executor, the rest posts. The search runs as a coroutine that hops onto the
// link's and the agent's queues for its short sections. The restart and report handlers run on the
// link's queue. Owned through a shared pointer; the agent's loss handler, the monitor and the search
// hold it weakly. Owners call `close()` before letting go.
class AwayLink : public std::enable_shared_from_this<AwayLink> {
public:
    using Path = connectivity::PathAgent::Path;

    // What a restart needs of the dial.
    struct Dialing {
        std::string macID;
        Bytes macKey;  // 65 bytes
        identity::DeviceIdentity identity;
        Rendezvous rendezvous;
        Duration checkTimeout{};
        AwayDialerOptions options;
    };

    // How long one search may go on, and the longest check time of its attempts.
    static constexpr Duration searchTime = std::chrono::seconds(20);
    static constexpr Duration longestRestartChecks = std::chrono::seconds(5);
    // The pause after failed attempt n: min(n × pauseStep, longestPause).
    static constexpr Duration pauseStep = std::chrono::milliseconds(500);
    static constexpr Duration longestPause = std::chrono::milliseconds(2000);

    // The link over a connected agent and its client-side proxy; it follows the network when
    // `monitor` is given. Installs the agent's loss handler and starts the monitor.
    static std::shared_ptr<AwayLink> make(std::shared_ptr<connectivity::PathAgent> agent,
                                          std::shared_ptr<LoopbackProxy> proxy, std::optional<Dialing> dialing,
                                          std::string session, std::unique_ptr<NetworkMonitor> monitor,
                                          AwayDialer::Report report, Runtime& runtime = Runtime::shared());
    ~AwayLink();
    AwayLink(const AwayLink&) = delete;
    AwayLink& operator=(const AwayLink&) = delete;

    // Fixed from creation.
    std::uint16_t port() const { return port_; }
    const std::string& session() const { return session_; }

    // The agent's path, its words for it and its report.
    Awaitable<connectivity::PathAgent::Status> status();
    // Called on the agent's queue each time the agent settles on a path.
    void onPath(std::function<void(Path)> handler);

    Awaitable<std::optional<std::string>> lastRestartReason();
    // Told true when a search starts and false when it ends (not after `close`).
    void setRestartHandler(std::function<void(bool searching)> handler);
    // Told one line for each search's attempt.
    void setReportHandler(AwayDialer::Report handler);

    // Asks for a search with the reason "asked to"; returns at once.
    void restart();
    // Ends the link for good, on its queue: no search starts any more, the one under way stops after
    // its attempt (which may still report), then the monitor, the proxy and the agent close.
    void close();

private:
    struct Private {};

public:
    AwayLink(Private, std::shared_ptr<connectivity::PathAgent> agent, std::shared_ptr<LoopbackProxy> proxy,
             std::optional<Dialing> dialing, std::string session, std::unique_ptr<NetworkMonitor> monitor,
             AwayDialer::Report report, Runtime& runtime);

private:
    // On the queue.
    void restart(const std::string& reason);
    void networkChanged(const NetworkPath& path);
    std::optional<std::set<std::string>> allowedInterfaces() const;
    void finishRestart();

    // Off every queue.
    static Awaitable<> search(std::shared_ptr<AwayLink> self, Dialing dialing,
                              std::shared_ptr<Cancellation> cancellation);
    void sendReport(const std::string& line);

    const std::uint16_t port_;
    const std::shared_ptr<connectivity::PathAgent> agent_;
    const std::shared_ptr<LoopbackProxy> proxy_;
    const std::optional<Dialing> dialing_;
    const std::string session_;
    SerialQueue queue_;
    std::unique_ptr<NetworkMonitor> network_;

    // Only on the queue:
    bool hasSeenNetwork_ = false;
    std::optional<std::string> interface_;
    std::vector<std::string> interfaces_;
    std::shared_ptr<Cancellation> restarting_;
    std::function<void(bool)> restartHandler_;
    AwayDialer::Report reportHandler_;
    std::optional<std::string> lastRestartReason_;
    bool isClosed_ = false;
};

}  // namespace amberglade::away

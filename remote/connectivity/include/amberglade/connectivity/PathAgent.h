#pragma once

#include "amberglade/connectivity/Nat64.h"
#include "amberglade/connectivity/PathDescription.h"
#include "amberglade/connectivity/PathKind.h"
#include "amberglade/connectivity/StunMessage.h"
#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/connectivity/TurnAllocation.h"
#include "amberglade/connectivity/UDPSocket.h"
#include "amberglade/core/Async.h"
#include "amberglade/core/SerialQueue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace amberglade::connectivity {

// Finds and keeps one UDP path to one peer in the manner of ICE: gathers host, server-reflexive and
// relayed candidates, checks every pair, settles on a direct or relayed one, carries datagrams over
// it, keeps it alive and reports its loss.
//
// Threads: every field lives on the agent's queue ("com.brel.amberglade.path"), and every public
// operation is safe from any thread without waiting on it: `gather`, `restart`, `setRemote`,
// `connect` and `status` return awaitables that resume their caller on its own executor, never
// inside the queue's turn; `send`, `close` and the handler setters post onto the queue, in order
// with each other. Handlers run on the queue. The readings at the end are for tests that run the
// agent's runtime themselves (no threads): between runs nothing else touches the agent.
class PathAgent : public std::enable_shared_from_this<PathAgent> {
public:
    enum class Role { controlling, controlled };
    using Path = PathKind;
    enum class Loss { silence, unanswered };

    // what() is the case name: "noPath" or "restarted".
    class AgentError : public std::runtime_error {
    public:
        enum class Case { noPath, restarted };
        explicit AgentError(Case errorCase);
        Case errorCase() const { return case_; }

    private:
        Case case_;
    };

    struct Interface {
        std::string name;
        std::uint32_t index = 0;
        bool isCellular = false;
        std::vector<Bytes> addresses;  // 4 or 16 bytes each, in the order found, no duplicates
        friend bool operator==(const Interface&, const Interface&) = default;
    };

    using Translator = std::function<std::optional<TransportAddress>(const TransportAddress&)>;
    using Translations = std::unordered_map<TransportAddress, TransportAddress>;

    struct Options {
        std::optional<TransportAddress> stunServer;
        std::optional<TransportAddress> stunServerIPv4;
        std::optional<RelayServer> relay;
        // Only the loopback interface ("lo0", index 0), sockets on 127.0.0.1 and ::1; peer
        // candidates on loopback addresses are checked only then, and nothing else is.
        bool loopbackOnly = false;
        Duration relayAfter = std::chrono::seconds(2);
        Duration silenceLimit = std::chrono::milliseconds(1500);
        Duration unansweredLimit = std::chrono::seconds(3);
        std::vector<UDPSocket::Family> families{UDPSocket::Family::ipv4, UDPSocket::Family::ipv6};
        // May block on the resolver; called through `offload`, never on the queue. The process's
        // translator on the system resolver unless one is handed in.
        Translator nat64 = [](const TransportAddress& address) { return Nat64Translator::system().translate(address); };
        // Replaces `currentInterfaces` when set (tests inject interfaces).
        std::function<std::vector<Interface>(UDPSocket::Family)> interfaces;
    };

    struct Local {
        std::shared_ptr<UDPSocket> socket;
        std::string interface;
        bool isCellular = false;
    };

    struct Pair {
        int socket = 0;  // index in `locals`
        TransportAddress address;
        bool isRelay = false;  // through the peer's relay allocation
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct PairHash {
        std::size_t operator()(const Pair& pair) const noexcept;
    };

    struct Route {
        PathKind kind = PathKind::direct;
        int socket = 0;  // direct only
        TransportAddress peer;
        static Route direct(int socket, TransportAddress peer) { return {PathKind::direct, socket, std::move(peer)}; }
        static Route relayed(TransportAddress peer) { return {PathKind::relayed, 0, std::move(peer)}; }
        friend bool operator==(const Route&, const Route&) = default;
    };

    struct StunQuery {
        TransportAddress server;
        int index = 0;
        std::shared_ptr<UDPSocket> socket;
        bool ipv4Only = false;
    };

    using Results = std::vector<std::optional<TransportAddress>>;
    // One batch of STUN queries, living on the queue until it finishes.
    struct Asking {
        Results results;
        int answers = 0;
        std::vector<Bytes> ids;
        bool isDone = false;
        Completion<Results> continuation;
    };

    // What the agent's state says now, for log lines and reports.
    struct Status {
        std::optional<Path> path;
        // The chosen pair in words ("en0, IPv4, to its host address"), once one is chosen.
        std::optional<std::string> pathDescription;
        // What gathering and the checks found.
        std::string report;
        // Whether this round's relay server refused the allocation (bad or expired credentials,
        // say), as opposed to not answering or not being asked.
        bool relayRefused = false;
    };

    using DatagramHandler = std::function<void(const Bytes& datagram)>;
    using PathHandler = std::function<void(Path path)>;
    using LossHandler = std::function<void(Loss loss)>;

    // Bounds on what a peer's description can make this side do.
    static constexpr std::size_t maximumRemoteCandidates = 32;
    static constexpr std::size_t maximumPairs = 128;
    static constexpr Duration checkInterval = std::chrono::milliseconds(100);
    static constexpr Duration checkingTime = std::chrono::seconds(10);
    static constexpr Duration checkLifetime = std::chrono::seconds(2);
    static constexpr std::uint32_t checkPriority = 0x6EFFFFFF;

    static const char* text(Loss loss);

    // Opens nothing and sends nothing yet.
    static std::shared_ptr<PathAgent> make(Role role, Options options, Runtime& runtime = Runtime::shared());
    // Cancels the check, keepalive, upgrade and silence timers; does not close.
    ~PathAgent();
    PathAgent(const PathAgent&) = delete;
    PathAgent& operator=(const PathAgent&) = delete;

    Role role() const { return role_; }
    SerialQueue& queue() { return queue_; }

    // Opens a socket per family and interface and returns this side's description. Throws
    // AgentError noPath when closed or when not one socket opened.
    Awaitable<PathDescription> gather(std::optional<std::set<std::string>> allowedInterfaces);
    // A new round (new credentials, sockets and, on the controlled side, relay), then gathering.
    Awaitable<PathDescription> restart(std::optional<RelayServer> relay,
                                       std::optional<std::set<std::string>> allowedInterfaces);
    // Stores the peer's description; with a relay, returns once permissions were asked for its addresses.
    Awaitable<> setRemote(PathDescription remote);
    // Checks every pair until one is chosen (controlling) or adopted (controlled). Throws noPath on
    // time-out, close, or while another connect waits; restarted on restart.
    Awaitable<Path> connect(PathDescription remote, Duration timeout, std::optional<std::string> preferring);
    // Queued and sent on the route current then; dropped without one.
    void send(Bytes datagram);
    // Each IPv4 address with a translation, off every queue.
    static Awaitable<Translations> translate(std::vector<TransportAddress> addresses, Translator translator,
                                             Runtime& runtime);
    Awaitable<Status> status();
    // Take effect in order with the agent's other work; a handler set later replaces the one before.
    void setDatagramHandler(DatagramHandler handler);
    void setPathHandler(PathHandler handler);
    void setLossHandler(LossHandler handler);
    // Stops everything for good: timers, relay (released first), sockets, a waiting connect. Runs
    // even when the caller lets go of the agent at once.
    void close();

    // Any thread.
    static std::vector<Interface> currentInterfaces(UDPSocket::Family family, bool loopbackOnly);
    static std::optional<std::string> interfaceName(const TransportAddress& toward);
    static std::string randomCredential(std::size_t length);

    // Readings for tests that run the agent's runtime themselves.
    std::optional<Path> path() const { return path_; }
    const std::string& localUfrag() const { return localUfrag_; }
    std::string report() const;
    std::optional<std::string> pathDescription() const;
    std::string socketLabel(int index) const;
    const std::vector<Local>& locals() const { return locals_; }
    const std::vector<Pair>& checking() const { return checking_; }
    const std::string& stunReport() const { return stunReport_; }
    const std::string& relayStatus() const { return relayStatus_; }
    const std::string& localPassword() const { return localPassword_; }
    const std::shared_ptr<TurnAllocation>& relay() const { return relay_; }
    std::size_t pendingCount() const { return pending_.size(); }
    int strayAnswers() const { return strayAnswers_; }
    int checksAnswered() const { return checksAnswered_; }
    int checksEarly() const { return checksEarly_; }
    int checksForOtherRounds() const { return checksForOtherRounds_; }
    bool isClosed() const { return isClosed_; }

private:
    using ResponseHandler =
        std::function<void(const StunMessage& response, const Bytes& datagram, const TransportAddress& sender)>;
    using Waiter = std::shared_ptr<Completion<Path>>;

    PathAgent(Role role, Options options, Runtime& runtime);

    // Gathering and public addresses.
    Awaitable<PathDescription> gatherOnQueue(std::optional<std::set<std::string>> allowedInterfaces);
    // Holds the agent in its frame for the whole restart.
    static Awaitable<PathDescription> restartOnQueue(std::shared_ptr<PathAgent> self, std::optional<RelayServer> relay,
                                                     std::optional<std::set<std::string>> allowedInterfaces);
    std::vector<PathDescription::Candidate> openSockets();
    std::vector<int> socketIndices(const TransportAddress& sameFamilyAs) const;
    std::vector<StunQuery> stunQueries(const TransportAddress& server, bool ipv4Only) const;
    Awaitable<Results> publicAddresses(std::vector<StunQuery> queries);
    void ask(const std::vector<StunQuery>& queries, const std::shared_ptr<Asking>& asking);
    void sendQuery(const StunQuery& query, const Bytes& bytes, const std::shared_ptr<Asking>& asking);
    void queryAnswered(const StunMessage& response, std::size_t index, const std::shared_ptr<Asking>& asking);
    void finish(const std::shared_ptr<Asking>& asking);
    void recordStunReport(const std::vector<StunQuery>& queries, const Results& results);
    std::optional<int> relaySocketIndex(const TransportAddress& toward) const;
    Awaitable<std::optional<PathDescription::Candidate>> relayStep(RelayServer server);
    PathDescription localDescription(std::vector<PathDescription::Candidate> candidates) const;

    // Checks and nomination.
    Awaitable<> setRemoteOnQueue(PathDescription remote);
    Awaitable<Path> connectOnQueue(PathDescription remote, Duration timeout, std::optional<std::string> preferring);
    void beginChecks(const PathDescription& remote, const Translations& translations, Duration timeout,
                     std::optional<std::string> preferring, Waiter waiter);
    bool isCheckable(const TransportAddress& address) const;
    void checkTick(const std::vector<Pair>& pairs);
    void sendCheck(const Pair& pair, bool nominate);
    void checkAnswered(const StunMessage& response, const Bytes& datagram, const TransportAddress& sender,
                       const Pair& pair);
    int rank(const Pair& pair) const;
    bool isPreferred(const Pair& pair) const;
    void nominateIfReady();
    void choose(const Pair& pair);
    void answerCheck(const StunMessage& request, const Bytes& datagram, const Route& route);
    void receive(const Bytes& datagram, const TransportAddress& sender, int socket);
    void handle(const Bytes& datagram, const Route& route);
    void sendOnRoute(const Bytes& datagram, const Route& route);
    void resumeWaiter(std::optional<Path> path, std::optional<AgentError::Case> error);

    // Keepalive, loss, upgrade, restart and close.
    void startKeepalive(const Pair& pair);
    void keepaliveTick(const Pair& pair, int& counter);
    void startSilenceWatch();
    void silenceTick();
    void startUpgradeTimer(const Pair& pair);
    void resetForRestart(std::optional<RelayServer> relay);
    void closeOnQueue();
    static void closeSockets(const std::vector<std::shared_ptr<UDPSocket>>& sockets);
    std::string kindText(const TransportAddress& address) const;

    Clock& clock() const { return queue_.clock(); }
    Runtime& runtime() const { return queue_.runtime(); }

    const Role role_;
    Options options_;
    mutable SerialQueue queue_;
    std::uint64_t tieBreaker_;
    std::vector<Local> locals_;
    std::shared_ptr<TurnAllocation> relay_;
    std::optional<int> relaySocket_;
    std::optional<PathDescription> remote_;
    std::optional<Route> route_;
    std::optional<Path> path_;
    std::unordered_set<TransportAddress> trusted_;
    std::map<Bytes, ResponseHandler> pending_;
    std::optional<Duration> checksStarted_;
    std::vector<Pair> checking_;
    std::vector<Pair> answered_;
    std::optional<std::string> preferredInterface_;
    std::optional<std::set<std::string>> allowedInterfaces_;
    std::string stunReport_;
    std::string relayStatus_ = "none asked for";
    bool relayRefused_ = false;
    std::unordered_map<Pair, Duration, PairHash> answeredAfter_;
    int strayAnswers_ = 0;
    int checksAnswered_ = 0;
    int checksEarly_ = 0;
    int checksForOtherRounds_ = 0;
    std::unique_ptr<RepeatingTimer> checkTimer_;
    std::unique_ptr<RepeatingTimer> keepaliveTimer_;
    std::unique_ptr<RepeatingTimer> upgradeTimer_;
    Waiter waiter_;
    DatagramHandler datagramHandler_;
    PathHandler pathHandler_;
    std::string localUfrag_;
    std::string localPassword_;
    bool isChosen_ = false;
    Duration lastHeard_;
    Duration lastAnswered_;
    std::optional<Pair> chosenPair_;
    std::unique_ptr<RepeatingTimer> silenceTimer_;
    LossHandler lossHandler_;
    bool isLossReported_ = false;
    int round_ = 0;
    bool isClosed_ = false;
};

}  // namespace amberglade::connectivity

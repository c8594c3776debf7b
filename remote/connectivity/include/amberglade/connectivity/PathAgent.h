#pragma once

#include "amberglade/connectivity/CandidatePair.h"
#include "amberglade/connectivity/Nat64.h"
#include "amberglade/connectivity/PathDescription.h"
#include "amberglade/connectivity/PathKind.h"
#include "amberglade/connectivity/StunMessage.h"
#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/connectivity/TurnAllocation.h"
#include "amberglade/connectivity/UdpSocket.h"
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
// `connect`, `status` and `snapshot` return awaitables that resume their caller on its own executor,
// never inside the queue's turn; `send`, `close` and the handler setters post onto the queue, in
// order with each other. Handlers run on the queue. Which pairs are checked, how they rank and which
// one is nominated is the check list's policy; the agent does the sockets, timers and messages.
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
        std::vector<UdpSocket::Family> families{UdpSocket::Family::ipv4, UdpSocket::Family::ipv6};
        // May block on the resolver; called through `offload`, never on the queue. The process's
        // translator on the system resolver unless one is handed in.
        Translator nat64 = [](const TransportAddress& address) { return Nat64Translator::system().translate(address); };
        // Replaces `currentInterfaces` when set (tests inject interfaces).
        std::function<std::vector<Interface>(UdpSocket::Family)> interfaces;
    };

    // What the agent's state says now, for log lines and reports.
    struct Status {
        std::optional<Path> path;
        // The chosen pair in words ("en0, IPv4, to its host address"), once one is chosen.
        std::optional<std::string> pathDescription;
        // What gathering and the checks found.
        std::string report;
        // Whether this round's relay server refused or never answered one of its requests (bad or
        // expired credentials, say), or answered the allocation and the permissions for the peer
        // only after `relayBudget`, as opposed to serving them or not being asked.
        bool relayFailed = false;
    };

    // What tests look into, as it stands on the agent's queue.
    struct Snapshot {
        struct Socket {
            std::string label;  // "en0/IPv4"
            std::string interface;
            std::uint32_t boundInterface = 0;  // the interface index the socket is tied to, 0 for none
            bool isCellular = false;
            UdpSocket::Family family = UdpSocket::Family::ipv4;
            std::uint16_t port = 0;
            bool isClosed = false;
        };
        Status status;
        std::vector<Socket> sockets;
        std::vector<CandidatePair> checking;
        std::string ufrag;
        std::string password;
        std::string stunReport;
        std::string relayStatus;
        std::optional<TransportAddress> relayedAddress;
        std::set<Bytes> relayPermissions;  // the peer IPs this side's relay lets through
        std::size_t pendingTransactions = 0;
        int strayAnswers = 0;
        int checksAnswered = 0;
        int checksEarly = 0;
        int checksForOtherRounds = 0;
        bool isClosed = false;
    };

    using DatagramHandler = std::function<void(const Bytes& datagram)>;
    // The kind of the path just chosen or adopted and its words (those of `Status`), as they stand at
    // that moment: a later choice does not change what an earlier call reports.
    using PathHandler = std::function<void(Path path, const std::optional<std::string>& description)>;
    using LossHandler = std::function<void(Loss loss)>;

    static constexpr Duration checkInterval = std::chrono::milliseconds(100);
    static constexpr Duration checkingTime = std::chrono::seconds(10);
    static constexpr Duration checkLifetime = std::chrono::seconds(2);
    static constexpr std::uint32_t checkPriority = 0x6EFFFFFF;
    // How long gathering and `setRemote` together wait for the relay's allocation and permissions,
    // so a slow relay cannot hold an answer to the peer past what the peer waits for it.
    static constexpr Duration relayBudget = std::chrono::seconds(4);

    static const char* text(Loss loss);

    // Opens nothing and sends nothing yet.
    static std::shared_ptr<PathAgent> make(Role role, Options options, Runtime& runtime = Runtime::shared());
    // Cancels the check, keepalive, upgrade and silence timers; does not close.
    ~PathAgent();
    PathAgent(const PathAgent&) = delete;
    PathAgent& operator=(const PathAgent&) = delete;

    Role role() const { return role_; }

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
    Awaitable<Status> status();
    Awaitable<Snapshot> snapshot();
    // Take effect in order with the agent's other work; a handler set later replaces the one before.
    void setDatagramHandler(DatagramHandler handler);
    void setPathHandler(PathHandler handler);
    void setLossHandler(LossHandler handler);
    // Stops everything for good: timers, relay (released first), sockets, a waiting connect. Runs
    // even when the caller lets go of the agent at once. The relay's socket closes only once its
    // release has ended, answered or timed out (`snapshot` shows when).
    void close();

    // Each IPv4 address with a translation, off every queue.
    static Awaitable<Translations> translate(std::vector<TransportAddress> addresses, Translator translator,
                                             Runtime& runtime);
    // Any thread.
    static std::vector<Interface> currentInterfaces(UdpSocket::Family family, bool loopbackOnly);
    static std::optional<std::string> interfaceName(const TransportAddress& toward);
    static std::string randomCredential(std::size_t length);

private:
    // One round's state, which a restart replaces whole; and the values that live in it.
    struct Round;
    struct Local;
    struct Route;
    struct StunQuery;
    struct Asking;
    using Results = std::vector<std::optional<TransportAddress>>;
    using ResponseHandler =
        std::function<void(const StunMessage& response, const Bytes& datagram, const TransportAddress& sender)>;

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
                     std::optional<std::string> preferring, std::shared_ptr<Completion<Path>> waiter);
    bool isCheckable(const TransportAddress& address) const;
    void checkTick(const std::vector<CandidatePair>& pairs);
    void sendCheck(const CandidatePair& pair, bool nominate);
    void checkAnswered(const StunMessage& response, const Bytes& datagram, const TransportAddress& sender,
                       const CandidatePair& pair);
    void nominateIfReady();
    void choose(const CandidatePair& pair);
    void answerCheck(const StunMessage& request, const Bytes& datagram, const Route& route);
    void receive(const Bytes& datagram, const TransportAddress& sender, int socket);
    void handle(const Bytes& datagram, const Route& route);
    void sendOnRoute(const Bytes& datagram, const Route& route);
    void resumeWaiter(std::optional<Path> path, std::optional<AgentError::Case> error);

    // Keepalive, loss, upgrade, restart and close.
    void startKeepalive(const CandidatePair& pair);
    void keepaliveTick(const CandidatePair& pair, int& counter);
    void startSilenceWatch();
    void silenceTick();
    void startUpgradeTimer(const CandidatePair& pair);
    void startRound(std::optional<RelayServer> relay);
    void closeOnQueue();
    Snapshot takeSnapshot() const;
    std::string report() const;
    bool relayFailed() const;
    std::optional<std::string> pathDescription() const;
    std::string socketLabel(int index) const;
    std::string kindText(const TransportAddress& address) const;

    Clock& clock() const { return queue_.clock(); }
    Runtime& runtime() const { return queue_.runtime(); }

    const Role role_;
    const std::uint64_t tieBreaker_;
    mutable SerialQueue queue_;
    // Only on the queue:
    Options options_;
    std::unique_ptr<Round> round_;
    int rounds_ = 0;
    // The kind of path chosen last; a restart keeps it until the next choice.
    std::optional<Path> path_;
    // One watch for the agent's life: it outlives later choices and restarts.
    std::unique_ptr<RepeatingTimer> silenceTimer_;
    DatagramHandler datagramHandler_;
    PathHandler pathHandler_;
    LossHandler lossHandler_;
    bool isClosed_ = false;
};

}  // namespace amberglade::connectivity

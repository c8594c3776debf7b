#pragma once

#include "amberglade/connectivity/StunMessage.h"
#include "amberglade/connectivity/TransportAddress.h"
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
#include <vector>

namespace amberglade::connectivity {

// A TURN server and the credentials the rendezvous service gave for it.
struct RelayServer {
    TransportAddress address;
    std::string username;
    std::string password;
    friend bool operator==(const RelayServer&, const RelayServer&) = default;
};

// One relayed address on a TURN server over UDP (RFC 5766), with long-term credentials, permissions,
// channels, Send and Data indications and ChannelData.
//
// Lives on its owner's (the path agent's) queue and shares the owner's socket toward the server:
// every field is touched only there. `permissionIPs`, `send`, `handle`, `close` and the setters are
// called on the queue. The asynchronous steps are coroutines that run on the queue and may be awaited
// from any coroutine, which resumes on its own executor; they keep the allocation alive while they run.
class TurnAllocation : public std::enable_shared_from_this<TurnAllocation> {
public:
    class TurnError : public std::runtime_error {
    public:
        enum class Case { refused, noAnswer };
        // `refused` with the server's error code, if the failing response carried one.
        static TurnError refused(std::optional<int> code);
        static TurnError noAnswer();

        Case errorCase() const { return case_; }
        std::optional<int> code() const { return code_; }

    private:
        TurnError(Case errorCase, std::optional<int> code);
        Case case_;
        std::optional<int> code_;
    };

    using PeerDataHandler = std::function<void(const Bytes& datagram, const TransportAddress& peer)>;
    using AttributesFor = std::function<std::vector<StunMessage::Attribute>(const Bytes& transactionID)>;
    using TransactionCompletion = std::function<void(std::optional<StunMessage> response)>;

    static constexpr Duration retransmitInterval = std::chrono::milliseconds(500);
    static constexpr int transmissions = 6;
    static constexpr Duration transactionTimeout = std::chrono::seconds(3);
    // The release, its retries after challenges included, ends this long after close() at the latest.
    static constexpr Duration releaseTime = std::chrono::seconds(3);
    static constexpr Duration refreshInterval = std::chrono::seconds(240);
    static constexpr std::uint32_t refreshLifetime = 600;
    static constexpr std::uint16_t firstChannel = 0x4000;
    static constexpr std::uint16_t lastChannel = 0x4FFF;

    static std::shared_ptr<TurnAllocation> make(RelayServer server, std::shared_ptr<UdpSocket> socket,
                                                SerialQueue& queue);
    ~TurnAllocation();

    const RelayServer& server() const { return server_; }
    std::optional<TransportAddress> relayedAddress() const { return relayedAddress_; }
    // The peer IPs permitted so far.
    const std::set<Bytes>& permittedIPs() const { return permitted_; }
    void setOnPeerData(PeerDataHandler handler) { onPeerData_ = std::move(handler); }

    // Allocates a relayed address and starts refreshing it every 240 s. Throws TurnError.
    Awaitable<TransportAddress> allocate();

    // The peer IPs (4 or 16 bytes) of `peers` to ask permissions for: those of the relayed
    // address's family and, unless `again`, not yet permitted. Empty before an allocation.
    std::set<Bytes> permissionIPs(const std::vector<TransportAddress>& peers, bool again) const;
    // One CreatePermission per IP, all at once; never throws, failures are forgotten.
    Awaitable<> permitAll(std::set<Bytes> ips);
    Awaitable<> permit(Bytes ip);
    // Binds a channel to `peer` unless one is bound or being bound (with `rebinding`, renews a bound
    // one). Throws TurnError; a failed binding's number is never handed out again.
    Awaitable<> bind(TransportAddress peer, bool rebinding);

    // Through the peer's channel when one is confirmed, else as a Send indication.
    void send(const Bytes& datagram, const TransportAddress& peer);
    // A datagram that arrived from the server's address.
    void handle(const Bytes& datagram);
    // Stops refreshing and releases the allocation: a Refresh with LIFETIME 0 sent as every exchange
    // is, with its 401/438 retries, the first copy before it returns; while an Allocate is under way,
    // once that Allocate has its outcome, so that what it made is released too. No request but the
    // release's starts a new transaction after it. Takes the shared socket over: from then on it
    // hands the server's datagrams to the release, and closes the socket once the release ends
    // (answered, refused, or `releaseTime` after close at the latest), so the owner neither closes
    // that socket nor feeds it; every transaction still waiting then ends without an answer. Peer
    // data is no longer delivered. A closed allocation starts no refresh timer; closing again does
    // nothing.
    void close();

    // One request with its 401/438 retries, returning the success response. Throws TurnError.
    Awaitable<StunMessage> exchange(StunMessage::Method method, AttributesFor attributes);
    // One transaction with its six transmissions, the first before it returns; `completion` runs on
    // the queue exactly once, with the response or, after 3 s, with none. A response to a signed
    // request counts only when signed with the same key (challenges, 401 and 438, excepted).
    void transact(StunMessage::Method method, const AttributesFor& attributes, TransactionCompletion completion);

    // Whether a request before close (Allocate, CreatePermission, ChannelBind, Refresh) was refused
    // or never answered, even one whose failure is otherwise forgotten.
    bool hasFailed() const { return failed_; }

    // Datagrams from the server dropped as malformed, unknown, late, forged or on an unknown channel.
    std::uint64_t droppedCount() const { return dropped_; }

private:
    struct Pending {
        TransactionCompletion completion;
        std::optional<Bytes> key;                     // the long-term key the request was signed with
        std::vector<std::weak_ptr<WorkItem>> timers;  // retransmissions and time-out, called off once answered
    };

    TurnAllocation(RelayServer server, std::shared_ptr<UdpSocket> socket, SerialQueue& queue);

    Awaitable<TransportAddress> allocateOnQueue();
    Awaitable<> permitOnQueue(Bytes ip);
    Awaitable<> bindOnQueue(TransportAddress peer, bool rebinding);
    Awaitable<> refresh(std::vector<TransportAddress> permitting, std::vector<TransportAddress> channels);
    using Answer = std::shared_ptr<Completion<std::optional<StunMessage>>>;

    Awaitable<StunMessage> exchangeOnQueue(StunMessage::Method method, AttributesFor attributes);
    // The rest of an exchange whose first transaction is already under way.
    // `releasing`: the release's own exchange, the one that goes on after close.
    Awaitable<StunMessage> exchangeFrom(Answer answer, StunMessage::Method method, AttributesFor attributes,
                                        bool releasing);
    // Sends the first copy at once; the answer is awaited apart.
    Answer startTransaction(StunMessage::Method method, const AttributesFor& attributes);
    void startRelease();
    Awaitable<> release(Answer first);
    // Closes the socket and ends every transaction still waiting; once.
    void endRelease();
    void startRefreshTimer();
    void refreshTick();
    std::optional<std::uint16_t> channelToBind(const TransportAddress& peer, bool rebinding);
    void handleResponse(const Bytes& datagram, const StunMessage& message);
    // Removes a transaction and calls off its timers; none when it is no longer pending.
    std::optional<TransactionCompletion> takePending(const Bytes& transactionID);

    const RelayServer server_;
    const std::shared_ptr<UdpSocket> socket_;
    // A handle of its own on the owner's queue: the last transactions may outlive the owner.
    SerialQueue queue_;
    std::optional<Bytes> realm_;
    std::optional<Bytes> nonce_;
    std::optional<TransportAddress> relayedAddress_;
    std::unordered_map<TransportAddress, std::uint16_t> channels_;
    std::map<std::uint16_t, TransportAddress> peers_;
    std::uint16_t nextChannel_ = firstChannel;
    std::set<Bytes> permitted_;
    std::map<Bytes, Pending> pending_;
    std::unique_ptr<RepeatingTimer> refreshTimer_;
    bool closed_ = false;
    bool failed_ = false;
    int allocating_ = 0;  // Allocate exchanges under way
    bool releaseStarted_ = false;
    bool released_ = false;
    std::shared_ptr<WorkItem> releaseDeadline_;
    PeerDataHandler onPeerData_ = [](const Bytes&, const TransportAddress&) {};
    std::uint64_t dropped_ = 0;
};

}  // namespace amberglade::connectivity

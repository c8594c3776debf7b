#pragma once

#include "amberglade/away/NetworkMonitor.h"
#include "amberglade/away/OfferReply.h"
#include "amberglade/away/RelayResult.h"
#include "amberglade/away/Rendezvous.h"
#include "amberglade/core/Async.h"
#include "amberglade/core/Bytes.h"
#include "amberglade/identity/DeviceIdentity.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace amberglade::away {

class MailboxConnection;
enum class MailboxLane;
namespace mailbox {
struct Offer;
}

// Where the mailbox line looks for what production takes from the system; tests put in their own.
struct MailboxLineOptions {
    // PEM certificate authorities the service's certificate must chain to; empty: the system's.
    std::string certificateAuthorityFile;
    NameLookup lookup = systemNameLookup;
    MakeNetworkMonitor makeNetworkMonitor = away::makeNetworkMonitor;
    // Serves the line's queue and clock; the shared runtime when none.
    Runtime* runtime = nullptr;
};

// The host's one WebSocket line to the rendezvous service: it registers by signing the service's
// challenge, passes each sealed offer of a Viewer to `onOffer` and sends back the reply, asks for
// relay credentials, keeps the line alive with pings and comes back after losses with a back-off,
// at once when the network returns.
//
// Everything of the line runs on its own serial queue; `onState` and `isWelcome` are called there.
// Frames are read as they arrive: an offer whose sender `isWelcome` refuses is declined at once,
// unopened; the others wait their turn in a bounded backlog fair between senders, which under a
// flood sheds the flooding sender's oldest. Each offer's `onOffer` runs as a coroutine of its own,
// off that queue, up to a bound at once; those coroutines share one strand, so that opening offers
// takes one thread at most and a flood never starves the reading. The line's own frames never wait
// behind the replies. The offers of a connection end with it: their handlers are told, and their
// replies are not sent.
// Owned through a shared pointer: everything the line schedules holds it weakly, so a line its
// owner lets go of stops working (its connection is torn down) and its pending work does nothing.
class MailboxLine : public std::enable_shared_from_this<MailboxLine> {
public:
    enum class State { connecting, online, offline };

    using Reply = OfferReply;
    using RelayResult = away::RelayResult;
    using StateHandler = std::function<void(State)>;
    // Whether the offers of this sender (its key as the service delivered it, unchecked) are worth
    // opening; must be cheap, it runs for every offer the service sends.
    using SenderCheck = std::function<bool(const Bytes& sender)>;
    // Cancelled, from the line's queue, once the connection that carried an offer has ended: its
    // reply can no longer reach the Viewer, so nothing is to be kept for it.
    using OfferEnded = std::shared_ptr<const Cancellation>;
    // Gets the sender's 65-byte key and the sealed offer as the service delivered them (unchecked).
    // An exception leaving it counts as `unable`.
    using OfferHandler = std::function<Awaitable<Reply>(Bytes sender, Bytes payload, OfferEnded ended)>;

    using Options = MailboxLineOptions;

    static constexpr std::size_t maximumMessageSize = 65536;
    // Replies and requests the service has not taken yet; past this the line counts as broken.
    static constexpr std::size_t mostQueuedBytes = 1 << 20;
    // Offers being answered at once; more wait their turn.
    static constexpr std::size_t mostOffersAtOnce = 8;
    // Offers waiting their turn; past this one of them is answered `unable` unopened.
    static constexpr std::size_t mostOffersWaiting = 64;
    static constexpr Duration keepaliveInterval = std::chrono::seconds(30);
    static constexpr Duration probeTimeout = std::chrono::seconds(5);
    static constexpr Duration relayTimeout = std::chrono::seconds(5);
    // Resolving, TCP, TLS and the upgrade together; longer counts as a lost connection.
    static constexpr Duration openingLimit = std::chrono::seconds(60);
    // After the service replaced this line with another connection of the same Mac.
    static constexpr Duration replacedDelay = std::chrono::seconds(60);
    // How long a registration must hold before the back-off starts again from its first step: a
    // service that registers the host and then closes the line is still backed off.
    static constexpr Duration registrationHeld = std::chrono::minutes(1);
    // Waits before reconnecting, by losses since the last registration that held. A network that
    // comes back cuts a longer wait to the first step, never to nothing.
    static constexpr std::array<Duration, 6> backOff = {std::chrono::seconds(1),  std::chrono::seconds(2),
                                                        std::chrono::seconds(5),  std::chrono::seconds(10),
                                                        std::chrono::seconds(30), std::chrono::seconds(60)};

    // Connects nothing yet.
    static std::shared_ptr<MailboxLine> make(Rendezvous rendezvous, identity::DeviceIdentity identity,
                                             StateHandler onState, SenderCheck isWelcome, OfferHandler onOffer,
                                             Options options = {});
    ~MailboxLine();
    MailboxLine(const MailboxLine&) = delete;
    MailboxLine& operator=(const MailboxLine&) = delete;

    const std::string& macID() const { return macID_; }

    // Any thread; the work happens on the queue. A second call while running does nothing.
    void start();
    // Blocks until the queue has stopped the line; must not be called on the queue. A stopped line
    // stays stopped.
    void stop();

    // A relay entry from the service, or why there is none. Never throws; resumes on the caller's
    // executor.
    Awaitable<RelayResult> relayEntry();

private:
    struct Private {};

public:
    MailboxLine(Private, Rendezvous rendezvous, identity::DeviceIdentity identity, StateHandler onState,
                SenderCheck isWelcome, OfferHandler onOffer, Options options);

private:
    using Connection = std::shared_ptr<MailboxConnection>;
    struct CarriedOffers;

    void startOnQueue();
    void connect();
    void handleText(const Connection& connection, const std::string& text);
    void answerChallenge(const Connection& connection, ByteView nonce);
    void handleRegistered(const Connection& connection);
    void acceptOffer(const Connection& connection, mailbox::Offer offer);
    void answerOffer(mailbox::Offer offer);
    void finishOffer(const std::shared_ptr<CarriedOffers>& carried, const std::string& id, const Reply& reply);
    void answerWaitingOffers();
    void endOffers(const Connection& connection, int closeCode);
    void retryAfter(Duration delay);
    void handleRelayAnswer(const std::string& id, RelayResult result);
    void handleNetworkPath(bool satisfied);
    void sendPing(const Connection& connection);
    // The line's own frames (registration, pings, relay requests) go ahead of replies to offers.
    void sendOwn(const Connection& connection, const std::string& text);
    void sendReply(const Connection& connection, const std::string& text);
    void send(const Connection& connection, const std::string& text, MailboxLane lane);
    void drop(const Connection& connection, int closeCode);
    void requestRelay(Completion<RelayResult> completion);
    void setState(State state);
    void noteIgnoredMessage(const Connection& connection);

    const Rendezvous rendezvous_;
    const identity::DeviceIdentity identity_;
    const std::string macID_;
    const StateHandler onState_;
    const SenderCheck isWelcome_;
    const OfferHandler onOffer_;
    const Options options_;
    Runtime& runtime_;
    SerialQueue queue_;
    // Where every offer's handler runs.
    boost::asio::strand<boost::asio::io_context::executor_type> answering_;
    std::unique_ptr<NetworkMonitor> network_;

    // Only on the queue:
    Connection socket_;
    bool isRunning_ = false;
    bool wasStopped_ = false;
    State state_ = State::offline;
    std::size_t failures_ = 0;
    std::shared_ptr<WorkItem> retry_;
    Duration retryDue_{};
    // Resets the back-off once the current registration has held.
    std::shared_ptr<WorkItem> registrationHolds_;
    std::unique_ptr<RepeatingTimer> pinger_;
    bool awaitingPong_ = false;
    // The offers of the current connection; none while disconnected.
    std::shared_ptr<CarriedOffers> offers_;
    std::map<std::string, Completion<RelayResult>> relayRequests_;
};

}  // namespace amberglade::away

#include "amberglade/away/MailboxLine.h"

#include "mailbox/MailboxConnection.h"
#include "mailbox/MailboxMessages.h"
#include "mailbox/OfferBacklog.h"
#include "mailbox/RegistrationSignature.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/Overloaded.h"
#include "amberglade/core/Uuid.h"
#include "amberglade/core/WhileAlive.h"

#include <boost/asio/strand.hpp>

#include <algorithm>

namespace amberglade::away {

namespace {

const Logger& log() { return Log::connection(); }

// Runs one offer's handler off the line's queue and hands the reply back to the line, which sends it
// if the connection that carried the offer is still the current one.
Awaitable<> runOfferHandler(std::weak_ptr<MailboxLine> line, MailboxLine::OfferHandler handler, Bytes sender,
                            Bytes payload, std::function<void(std::weak_ptr<MailboxLine>, MailboxLine::Reply)> finish) {
    MailboxLine::Reply reply = MailboxLine::Reply::unable();
    try {
        auto answering = handler(std::move(sender), std::move(payload));
        reply = co_await std::move(answering);
    } catch (const std::exception& error) {
        log().error("Answering an offer from away failed: {}", error.what());
    }
    finish(std::move(line), std::move(reply));
}

}  // namespace

std::shared_ptr<MailboxLine> MailboxLine::make(Rendezvous rendezvous, identity::DeviceIdentity identity,
                                               StateHandler onState, OfferHandler onOffer, Options options) {
    return std::make_shared<MailboxLine>(Private{}, std::move(rendezvous), std::move(identity), std::move(onState),
                                         std::move(onOffer), std::move(options));
}

MailboxLine::MailboxLine(Private, Rendezvous rendezvous, identity::DeviceIdentity identity, StateHandler onState,
                         OfferHandler onOffer, Options options)
    : rendezvous_(std::move(rendezvous)),
      identity_(std::move(identity)),
      macID_(away::macID(identity_.publicKeyHash())),
      onState_(std::move(onState)),
      onOffer_(std::move(onOffer)),
      options_(std::move(options)),
      runtime_(options_.runtime ? *options_.runtime : Runtime::shared()),
      queue_("com.brel.amberglade.mailbox", runtime_),
      waitingOffers_(std::make_unique<OfferBacklog>(mostOffersWaiting)) {}

MailboxLine::~MailboxLine() {
    // Nothing refers to the line any more, so its fields are safe to touch here; the connection
    // lives on the queue, so it is ended there.
    if (retry_) retry_->cancel();
    if (socket_) {
        queue_.async([connection = socket_] { connection->close(MailboxConnection::goingAway); });
    }
}

void MailboxLine::start() { queue_.async(whileAlive(weak_from_this(), &MailboxLine::startOnQueue)); }

void MailboxLine::startOnQueue() {
    if (isRunning_ || wasStopped_) return;
    isRunning_ = true;
    network_ = options_.makeNetworkMonitor(queue_);
    network_->start([weak = weak_from_this()](const NetworkPath& path) {
        if (const auto self = weak.lock()) self->handleNetworkPath(path.satisfied);
    });
    connect();
}

void MailboxLine::stop() {
    queue_.sync([this] {
        wasStopped_ = true;
        if (!isRunning_) return;
        isRunning_ = false;
        if (network_) network_->cancel();
        network_.reset();
        if (retry_) retry_->cancel();
        retry_.reset();
        if (socket_) drop(socket_, MailboxConnection::goingAway);
        setState(State::offline);
    });
}

void MailboxLine::connect() {
    retry_.reset();
    MailboxConnection::Settings settings{rendezvous_.mailboxURL(macID_),
                                         options_.certificateAuthorityFile,
                                         options_.lookup,
                                         maximumMessageSize,
                                         mostQueuedBytes,
                                         openingLimit};
    const std::weak_ptr<MailboxLine> weak = weak_from_this();
    MailboxConnection::Events events{whileAlive(weak, &MailboxLine::handleText),
                                     whileAlive(weak, &MailboxLine::noteIgnoredMessage),
                                     [weak](const Connection& connection) {
                                         if (const auto self = weak.lock())
                                             self->drop(connection, MailboxConnection::abnormal);
                                     }};
    socket_ = MailboxConnection::open(queue_, std::move(settings), std::move(events));
    awaitingPong_ = false;
    setState(State::connecting);
}

void MailboxLine::handleText(const Connection& connection, const std::string& text) {
    if (connection != socket_) return;
    auto message = mailbox::parse(text);
    std::visit(Overloaded{
                   [&](const mailbox::Pong&) { awaitingPong_ = false; },
                   [&](const mailbox::Challenge& challenge) { answerChallenge(connection, challenge.nonce); },
                   [&](const mailbox::Registered&) { handleRegistered(connection); },
                   [&](mailbox::Offer& offer) { acceptOffer(connection, std::move(offer)); },
                   [&](mailbox::RelayAnswer& answer) { handleRelayAnswer(answer.id, std::move(answer.result)); },
                   [&](const mailbox::Ignored&) { noteIgnoredMessage(connection); },
               },
               message);
}

void MailboxLine::noteIgnoredMessage(const Connection& connection) {
    if (connection != socket_ || connection->reportedIgnoredMessage) return;
    connection->reportedIgnoredMessage = true;
    // The content stays out of the log: it is the service's, unchecked, and may be large.
    log().info("Ignored a message from the rendezvous service that the host doesn't understand");
}

void MailboxLine::answerChallenge(const Connection& connection, ByteView nonce) {
    const Bytes message = Rendezvous::registrationMessage(macID_, nonce);
    const auto signature = rawRegistrationSignature(identity_.privateKey(), message);
    if (!signature) {
        log().error("Couldn't sign the rendezvous service's challenge");
        return;
    }
    sendOwn(connection, mailbox::registration(identity_.privateKey().publicKeyX963(), *signature));
}

void MailboxLine::handleRegistered(const Connection& connection) {
    failures_ = 0;
    setState(State::online);
    const std::weak_ptr<MailboxConnection> carrier = connection;
    pinger_ = std::make_unique<RepeatingTimer>(queue_, keepaliveInterval, [weak = weak_from_this(), carrier] {
        const auto self = weak.lock();
        const auto live = carrier.lock();
        if (!self || !live || live != self->socket_) return;
        if (!self->awaitingPong_) {
            self->sendPing(live);
        } else {
            self->drop(live, MailboxConnection::goingAway);
        }
    });
}

void MailboxLine::acceptOffer(const Connection& connection, mailbox::Offer offer) {
    if (offersInFlight_ < mostOffersAtOnce && waitingOffers_->size() == 0) {
        answerOffer(connection, std::move(offer));
        return;
    }
    // Telling the Viewer the host cannot answer now, rather than declining, leaves it free to retry.
    if (const auto pushedOut = waitingOffers_->add(std::move(offer))) {
        sendReply(connection, mailbox::reply(pushedOut->id, Reply::unable()));
    }
}

void MailboxLine::answerOffer(const Connection& connection, mailbox::Offer offer) {
    ++offersInFlight_;
    auto finish = [carrier = std::weak_ptr<MailboxConnection>(connection), id = offer.id](
                      std::weak_ptr<MailboxLine> weak, Reply reply) {
        const auto self = weak.lock();
        if (!self) return;
        self->queue_.async(whileAlive(weak, &MailboxLine::finishOffer, carrier, id, std::move(reply)));
    };
    auto task = runOfferHandler(weak_from_this(), onOffer_, std::move(offer.sender), std::move(offer.payload),
                                std::move(finish));
    spawnDetached(boost::asio::make_strand(runtime_.io()), std::move(task), "answering an offer from away");
}

void MailboxLine::finishOffer(const std::weak_ptr<MailboxConnection>& carrier, const std::string& id,
                              const Reply& reply) {
    --offersInFlight_;
    answerWaitingOffers();
    const auto connection = carrier.lock();
    // The Viewer's offer went with the connection that carried it; the service no longer waits.
    if (!connection || connection != socket_) return;
    sendReply(connection, mailbox::reply(id, reply));
}

void MailboxLine::answerWaitingOffers() {
    while (offersInFlight_ < mostOffersAtOnce && socket_) {
        auto offer = waitingOffers_->next();
        if (!offer) return;
        answerOffer(socket_, std::move(*offer));
    }
}

void MailboxLine::handleRelayAnswer(const std::string& id, RelayResult result) {
    const auto waiting = relayRequests_.find(id);
    if (waiting == relayRequests_.end()) return;
    auto completion = std::move(waiting->second);
    relayRequests_.erase(waiting);
    completion.resolve(std::move(result));
}

void MailboxLine::handleNetworkPath(bool satisfied) {
    if (!isRunning_ || !satisfied) return;
    if (socket_) {
        if (state_ != State::online || awaitingPong_) return;
        sendPing(socket_);
        queue_.asyncAfter(probeTimeout, [weak = weak_from_this(), carrier = std::weak_ptr<MailboxConnection>(socket_)] {
            const auto self = weak.lock();
            const auto connection = carrier.lock();
            if (self && connection && connection == self->socket_ && self->awaitingPong_) {
                self->drop(connection, MailboxConnection::goingAway);
            }
        });
        return;
    }
    if (!retry_) return;
    retry_->cancel();
    retry_.reset();
    failures_ = 0;
    connect();
}

void MailboxLine::sendPing(const Connection& connection) {
    awaitingPong_ = true;
    sendOwn(connection, std::string(mailbox::ping));
}

void MailboxLine::sendOwn(const Connection& connection, const std::string& text) {
    send(connection, text, MailboxLane::control);
}

void MailboxLine::sendReply(const Connection& connection, const std::string& text) {
    send(connection, text, MailboxLane::replies);
}

void MailboxLine::send(const Connection& connection, const std::string& text, MailboxLane lane) {
    // A service that stops reading must not make the host hold its replies without end.
    if (!connection->send(text, lane)) {
        log().error("The rendezvous service isn't taking messages; reconnecting");
        drop(connection, MailboxConnection::abnormal);
    }
}

void MailboxLine::drop(const Connection& connection, int closeCode) {
    if (connection != socket_) return;
    const bool replaced = connection->closeReason() == std::optional<std::string>("Replaced");
    connection->close(closeCode);
    socket_.reset();
    pinger_.reset();
    // The service forgot the offers this connection carried; no reply could reach their Viewers.
    waitingOffers_->clear();
    auto waiting = std::move(relayRequests_);
    relayRequests_.clear();
    for (auto& [id, completion] : waiting) completion.resolve(RelayProblem::offline());
    setState(State::offline);
    if (!isRunning_) return;
    const Duration delay = replaced ? replacedDelay : backOff[std::min(failures_, backOff.size() - 1)];
    ++failures_;
    retry_ = queue_.asyncAfter(delay, whileAlive(weak_from_this(), &MailboxLine::connect));
}

Awaitable<MailboxLine::RelayResult> MailboxLine::relayEntry() {
    auto completion = std::make_shared<Completion<RelayResult>>();
    auto waiting = completion->wait();
    queue_.async([weak = weak_from_this(), completion] {
        if (const auto self = weak.lock()) self->requestRelay(std::move(*completion));
    });
    completion.reset();
    try {
        co_return co_await std::move(waiting);
    } catch (const CompletionAbandoned&) {
        // The line went away before an answer came.
    }
    co_return RelayProblem::offline();
}

void MailboxLine::requestRelay(Completion<RelayResult> completion) {
    if (state_ != State::online || !socket_) {
        completion.resolve(RelayProblem::offline());
        return;
    }
    const std::string id = Uuid::random().string();
    relayRequests_.emplace(id, std::move(completion));
    sendOwn(socket_, mailbox::relayRequest(id));
    queue_.asyncAfter(relayTimeout, [weak = weak_from_this(), id] {
        const auto self = weak.lock();
        if (!self) return;
        const auto waiting = self->relayRequests_.find(id);
        if (waiting == self->relayRequests_.end()) return;
        auto timedOut = std::move(waiting->second);
        self->relayRequests_.erase(waiting);
        timedOut.resolve(RelayProblem::timedOut());
    });
}

void MailboxLine::setState(State state) {
    if (state_ == state) return;
    state_ = state;
    if (onState_) onState_(state);
}

}  // namespace amberglade::away

/*
 * Keeps one registered WebSocket to the rendezvous service and answers the offers that arrive on
 * it. Work starts in `connect`, moves on as `handleText` gets a challenge, then a registration,
 * then offers, and ends in `drop`, which clears what belonged to that connection and schedules the
 * next `connect` while the line runs. The fields belong to `queue_`: public calls and timers go
 * through it, and offer handlers run on a separate strand and post their replies back. Connections
 * are replaced over time, so callbacks carry the connection or the `CarriedOffers` they began with
 * and do nothing for the line if it is no longer the current one.
 */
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
Awaitable<> runOfferHandler(std::weak_ptr<MailboxLine> line, MailboxLine::OfferHandler handler, mailbox::Offer offer,
                            MailboxLine::OfferEnded ended,
                            std::function<void(std::weak_ptr<MailboxLine>, MailboxLine::Reply)> finish) {
    // Starts as `unable`, so a handler that throws a standard exception still yields a reply for
    // the service.
    MailboxLine::Reply reply = MailboxLine::Reply::unable();
    try {
        auto answering = handler(std::move(offer.sender), std::move(offer.payload), std::move(ended));
        reply = co_await std::move(answering);
    } catch (const std::exception& error) {
        log().error("Answering an offer from away failed: {}", error.what());
    }
    // Reached after a caught failure too: `finishOffer` must run to lower `inFlight`, or the slot
    // would stay taken for as long as the connection lives.
    finish(std::move(line), std::move(reply));
}

}  // namespace

// The offers one connection carried: the service waits for their replies on that connection alone,
// so they are counted, and end, with it.
struct MailboxLine::CarriedOffers {
    // Raised in `answerOffer`, lowered in `finishOffer`; `answerWaitingOffers` starts nothing more
    // once it reaches `mostOffersAtOnce`.
    std::size_t inFlight = 0;
    OfferBacklog waiting{mostOffersWaiting};
    // Handed to the handler of each offer this connection carried; cancelling it tells them all at
    // once that their replies are no longer wanted.
    std::shared_ptr<Cancellation> ended = std::make_shared<Cancellation>();
};

std::shared_ptr<MailboxLine> MailboxLine::make(Rendezvous rendezvous, identity::DeviceIdentity identity,
                                               StateHandler onState, SenderCheck isWelcome, OfferHandler onOffer,
                                               Options options) {
    return std::make_shared<MailboxLine>(Private{}, std::move(rendezvous), std::move(identity), std::move(onState),
                                         std::move(isWelcome), std::move(onOffer), std::move(options));
}

// The initialisers depend on one another: `macID_` reads the member `identity_`, since the
// parameter has been moved from, and `queue_` and `answering_` need `runtime_`. Members are
// initialised in the order the class declares them, so that order must respect this. `answering_`
// is a strand: handlers don't run code at the same moment, though they may interleave where they
// await.
MailboxLine::MailboxLine(Private, Rendezvous rendezvous, identity::DeviceIdentity identity, StateHandler onState,
                         SenderCheck isWelcome, OfferHandler onOffer, Options options)
    : rendezvous_(std::move(rendezvous)),
      identity_(std::move(identity)),
      macID_(away::macID(identity_.publicKeyHash())),
      onState_(std::move(onState)),
      isWelcome_(std::move(isWelcome)),
      onOffer_(std::move(onOffer)),
      options_(std::move(options)),
      runtime_(options_.runtime ? *options_.runtime : Runtime::shared()),
      queue_("com.brel.amberglade.mailbox", runtime_),
      answering_(boost::asio::make_strand(runtime_.io())) {}

MailboxLine::~MailboxLine() {
    // Nothing refers to the line any more, so its fields are safe to touch here; the connection
    // lives on the queue, so it is ended there.
    if (retry_) retry_->cancel();
    if (registrationHolds_) registrationHolds_->cancel();
    if (offers_) offers_->ended->cancel();
    if (socket_) {
        // Captures the connection and not `this`, which is gone by the time the work runs.
        queue_.async([connection = socket_] { connection->close(MailboxConnection::goingAway); });
    }
}

void MailboxLine::start() { queue_.async(whileAlive(weak_from_this(), &MailboxLine::startOnQueue)); }

void MailboxLine::startOnQueue() {
    // Stopping is final: a start that reaches the queue after `stop` does nothing, and neither
    // does a second start.
    if (isRunning_ || wasStopped_) return;
    isRunning_ = true;
    network_ = options_.makeNetworkMonitor(queue_);
    // A weak pointer, because the line owns the monitor and a strong one held by its handler would
    // keep the line alive through itself.
    network_->start([weak = weak_from_this()](const NetworkPath& path) {
        if (const auto self = weak.lock()) self->handleNetworkPath(path.satisfied);
    });
    connect();
}

// Waits for the work on the queue, so capturing `this` is enough. A change of state is reported to
// `onState_` during that wait, so the handler must not itself wait for the thread that is stopping
// the line.
void MailboxLine::stop() {
    queue_.sync([this] {
        // Set before the check below, so that stopping a line that hasn't started yet also bars a
        // later start.
        wasStopped_ = true;
        if (!isRunning_) return;
        // Cleared before `drop`, which would otherwise schedule a reconnection.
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
    // A set `retry_` means that a reconnection is pending, and `handleNetworkPath` relies on that.
    // This may be that very reconnection running, so the handle goes.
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
    // No event arrives inside `open`, so `socket_` and `offers_` are both in place before the
    // first frame is handled.
    socket_ = MailboxConnection::open(queue_, std::move(settings), std::move(events));
    offers_ = std::make_shared<CarriedOffers>();
    // A pong the previous connection still owed must not count against this one.
    awaitingPong_ = false;
    setState(State::connecting);
}

void MailboxLine::handleText(const Connection& connection, const std::string& text) {
    if (connection != socket_) return;
    auto message = mailbox::parse(text);
    // Offers and relay answers are taken by mutable reference so that their contents can be moved
    // out of the parsed message.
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
    // The flag sits on the connection, so a new connection may log once again. Binary frames come
    // here directly, and text that parses as `Ignored` comes through `handleText`.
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
    setState(State::online);
    // The failure count returns to zero only once a registration has lasted `registrationHeld`;
    // `drop` cancels the timer. Without it, a service that registers the host and soon hangs up
    // would be retried at the shortest delay for ever. A repeated `Registered` on the same
    // connection doesn't restart the wait.
    if (!registrationHolds_) {
        registrationHolds_ = queue_.asyncAfter(registrationHeld, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->failures_ = 0;
        });
    }
    const std::weak_ptr<MailboxConnection> carrier = connection;
    // A tick sends a ping, and the next one drops the connection if the pong is still missing. A
    // connection that dies just after a pong is pinged at the first tick and dropped at the
    // second, so between one and two intervals later.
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
    // Refused before it waits anywhere: a flood under keys the host does not know costs a lookup
    // each and pushes out nobody's offer.
    if (!isWelcome_ || !isWelcome_(offer.sender)) {
        // Without a sender check every offer is declined.
        sendReply(connection, mailbox::reply(offer.id, Reply::decline()));
        return;
    }
    // Telling the Viewer the host cannot answer now, rather than declining, leaves it free to retry.
    if (const auto pushedOut = offers_->waiting.add(std::move(offer))) {
        sendReply(connection, mailbox::reply(pushedOut->id, Reply::unable()));
        // Sending may itself have dropped the connection, and `offers_` is null then.
        if (connection != socket_) return;
    }
    // A new offer goes through the backlog even when a slot is free; this call takes it out again
    // at once in that case.
    answerWaitingOffers();
}

void MailboxLine::answerOffer(mailbox::Offer offer) {
    // Counted before the handler is spawned, so that the loop in `answerWaitingOffers` sees the
    // slot as taken. `offers_` must not be null here.
    ++offers_->inFlight;
    // Holds the `CarriedOffers` of this connection, so that the count goes back to the right one
    // even if the line has reconnected meanwhile. The id is copied before the offer is moved into
    // the task. `finish` is called off the line's queue, hence the hop back to it.
    auto finish = [carried = offers_, id = offer.id](std::weak_ptr<MailboxLine> weak, Reply reply) {
        const auto self = weak.lock();
        if (!self) return;
        self->queue_.async(whileAlive(weak, &MailboxLine::finishOffer, carried, id, std::move(reply)));
    };
    auto task = runOfferHandler(weak_from_this(), onOffer_, std::move(offer), offers_->ended, std::move(finish));
    spawnDetached(answering_, std::move(task), "answering an offer from away");
}

void MailboxLine::finishOffer(const std::shared_ptr<CarriedOffers>& carried, const std::string& id,
                              const Reply& reply) {
    // Lowered before the check, as it belongs to `carried` whether or not that is still current.
    // Between connections `offers_` is null, so the reply is discarded then as well.
    --carried->inFlight;
    // The Viewer's offer went with the connection that carried it; the service no longer waits.
    if (carried != offers_) return;
    sendReply(socket_, mailbox::reply(id, reply));
    answerWaitingOffers();
}

void MailboxLine::answerWaitingOffers() {
    // `offers_` is checked because the reply sent just before, in `finishOffer`, may have dropped
    // the connection.
    while (offers_ && offers_->inFlight < mostOffersAtOnce) {
        auto offer = offers_->waiting.next();
        if (!offer) return;
        answerOffer(std::move(*offer));
    }
}

void MailboxLine::handleRelayAnswer(const std::string& id, RelayResult result) {
    const auto waiting = relayRequests_.find(id);
    // The request has already timed out, or was resolved as offline by `drop`.
    if (waiting == relayRequests_.end()) return;
    auto completion = std::move(waiting->second);
    // Erased before it is resolved, so the timeout finds nothing and one request can't be resolved
    // twice.
    relayRequests_.erase(waiting);
    completion.resolve(std::move(result));
}

void MailboxLine::handleNetworkPath(bool satisfied) {
    if (!isRunning_ || !satisfied) return;
    if (socket_) {
        if (state_ != State::online || awaitingPong_) return;
        // A change of network can leave the connection dead without an error, so it is probed now
        // instead of waiting for the next keepalive tick.
        sendPing(socket_);
        queue_.asyncAfter(probeTimeout, [weak = weak_from_this(), carrier = std::weak_ptr<MailboxConnection>(socket_)] {
            const auto self = weak.lock();
            const auto connection = carrier.lock();
            // The same connection must still be current: a pong owed by a later one says nothing
            // about this probe.
            if (self && connection && connection == self->socket_ && self->awaitingPong_) {
                self->drop(connection, MailboxConnection::goingAway);
            }
        });
        return;
    }
    // A network that comes back is worth a try soon, but a flapping one must not make the line
    // hammer the service: the wait is cut short, never to nothing, and the losses still count.
    if (!retry_) return;
    const Duration soon = queue_.clock().now() + backOff.front();
    // With a first step of 1 s, a retry due in 30 s is moved up to 1 s from now, while one due in
    // half a second is left alone.
    if (retryDue_ > soon) {
        // Cancelled first, since `retryAfter` replaces the handle and the old work would otherwise
        // still call `connect`.
        retry_->cancel();
        retryAfter(backOff.front());
    }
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

// May drop the connection before it returns, which clears `socket_` and `offers_`; callers that go
// on afterwards must check them again.
void MailboxLine::send(const Connection& connection, const std::string& text, MailboxLane lane) {
    // A service that stops reading must not make the host hold its replies without end.
    if (!connection->send(text, lane)) {
        log().error("The rendezvous service isn't taking messages; reconnecting");
        drop(connection, MailboxConnection::abnormal);
    }
}

// Ends the current connection. A connection that was already dropped is ignored, so its loss is
// counted once.
void MailboxLine::drop(const Connection& connection, int closeCode) {
    if (connection != socket_) return;
    const bool replaced = connection->closeReason() == std::optional<std::string>("Replaced");
    // Before `close`, after which the connection accepts frames without sending them.
    endOffers(connection, closeCode);
    connection->close(closeCode);
    socket_.reset();
    pinger_.reset();
    if (registrationHolds_) registrationHolds_->cancel();
    registrationHolds_.reset();
    // Moved out first, so that whatever resolving sets off finds no request of the old connection.
    auto waiting = std::move(relayRequests_);
    relayRequests_.clear();
    for (auto& [id, completion] : waiting) completion.resolve(RelayProblem::offline());
    setState(State::offline);
    if (!isRunning_) return;
    // The first loss takes the first step and later ones climb until the last step, which then
    // repeats: with four steps, the indexes used are 0, 1, 2, 3, 3. A peer that closed with the
    // reason "Replaced" gets its own delay, but the loss still counts.
    const Duration delay = replaced ? replacedDelay : backOff[std::min(failures_, backOff.size() - 1)];
    ++failures_;
    retryAfter(delay);
}

// The service forgets the offers a connection carried once it ends: the waiting ones are told so
// while the connection may still carry a frame, and the ones being answered make nothing more.
void MailboxLine::endOffers(const Connection& connection, int closeCode) {
    // Detached at once, so a handler that finishes later no longer matches `offers_` and its reply
    // is not sent on another connection.
    const auto carried = std::exchange(offers_, nullptr);
    carried->ended->cancel();
    auto waiting = carried->waiting.takeAll();
    // Only a `goingAway` close lets queued frames leave. The replies go straight to the
    // connection, because the line's own `send` would call `drop` again if the queue were full.
    if (closeCode == MailboxConnection::goingAway) {
        for (const auto& offer : waiting)
            connection->send(mailbox::reply(offer.id, Reply::unable()), MailboxLane::replies);
    }
    if (!waiting.empty() || carried->inFlight > 0) {
        log().info("The line to the rendezvous service ended with {} offers waiting and {} being answered",
                   waiting.size(), carried->inFlight);
    }
}

void MailboxLine::retryAfter(Duration delay) {
    // Kept so that `handleNetworkPath` can tell whether a returning network should bring the retry
    // forward.
    retryDue_ = queue_.clock().now() + delay;
    retry_ = queue_.asyncAfter(delay, whileAlive(weak_from_this(), &MailboxLine::connect));
}

Awaitable<MailboxLine::RelayResult> MailboxLine::relayEntry() {
    auto completion = std::make_shared<Completion<RelayResult>>();
    // Taken before the completion is handed to the queue, where it is moved away.
    auto waiting = completion->wait();
    queue_.async([weak = weak_from_this(), completion] {
        if (const auto self = weak.lock()) self->requestRelay(std::move(*completion));
    });
    // Leaves the queued work as the sole holder. If the line is gone by then, the completion is
    // destroyed with that work and the wait ends as abandoned; a reference kept here would leave
    // the caller waiting for ever.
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
    // Stored before sending: if the send drops the connection, `drop` finds the request and
    // resolves it as offline.
    relayRequests_.emplace(id, std::move(completion));
    sendOwn(socket_, mailbox::relayRequest(id));
    // Not cancelled when an answer comes; the id is then missing from the map and the timer does
    // nothing.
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
    // Runs on the line's queue, in the middle of the change: when `drop` reports offline, the next
    // retry has not been scheduled yet.
    if (onState_) onState_(state);
}

}  // namespace amberglade::away

// Connectivity checks, nomination and the peer's checks: how a pair proves itself and gets chosen.
#include "agent/Deadline.h"
#include "agent/Round.h"

#include "amberglade/core/WhileAlive.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace amberglade::connectivity {

namespace {

// Keeps the agent alive while one of its coroutines runs on its queue.
template <class T>
Awaitable<T> holdingAgent([[maybe_unused]] std::shared_ptr<PathAgent> agent, Awaitable<T> task) {
    // The coroutine frame owns `agent` as a by-value parameter, so the reference is released only
    // once `task` has returned or thrown.
    co_return co_await std::move(task);
}

// A channel on the relay speeds the adopted route up but is not needed: data indications still work.
Awaitable<> bindQuietly(std::shared_ptr<TurnAllocation> relay, TransportAddress peer) {
    // Only a TurnError is swallowed here; another kind of exception still leaves the coroutine and
    // reaches whoever spawned it.
    try {
        auto binding = relay->bind(std::move(peer), false);
        co_await std::move(binding);
    } catch (const TurnAllocation::TurnError&) {}
}

bool isLoopback(const TransportAddress& address) {
    if (address.isIPv4()) return address.ip[0] == 127;
    return std::all_of(address.ip.begin(), address.ip.end() - 1, [](std::uint8_t byte) { return byte == 0; }) &&
           address.ip.back() == 1;
}

bool isUnspecifiedMulticastOrBroadcast(const TransportAddress& address) {
    const bool allZero = std::all_of(address.ip.begin(), address.ip.end(), [](std::uint8_t byte) { return byte == 0; });
    if (address.isIPv4()) {
        const bool broadcast =
            std::all_of(address.ip.begin(), address.ip.end(), [](std::uint8_t byte) { return byte == 0xFF; });
        return allZero || broadcast || (address.ip[0] & 0xF0) == 0xE0;
    }
    return allZero || address.ip[0] == 0xFF;
}

// The peer's addresses worth sending to, from the candidates that count only, so that a long
// description cannot make this side work for it.
template <class Predicate>
std::vector<TransportAddress> remoteAddresses(const PathDescription& remote, const Predicate& isCheckable) {
    std::vector<TransportAddress> addresses;
    for (const auto& candidate : agent::countedCandidates(remote)) {
        auto address = candidate.address();
        // A candidate that yields no address is skipped rather than failing the whole description.
        // Duplicates are kept, so callers must cope with a repeated address.
        if (address && isCheckable(*address)) addresses.push_back(std::move(*address));
    }
    return addresses;
}

// Fills from the last byte backwards, taking the low eight bits each time: 0x0102 with length 4
// becomes 00 00 01 02. Bits that do not fit into `length` bytes are dropped silently.
Bytes bigEndian(std::uint64_t value, std::size_t length) {
    Bytes bytes(length);
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte, value >>= 8) *byte = value & 0xFF;
    return bytes;
}

}  // namespace

// The work is moved to the agent's queue, where the round's state is read and changed. The caller
// may let go of the agent meanwhile, as the wrapped task holds it.
Awaitable<> PathAgent::setRemote(PathDescription remote) {
    return runOn(queue_.executor(), holdingAgent(shared_from_this(), setRemoteOnQueue(std::move(remote))));
}

Awaitable<PathAgent::Path> PathAgent::connect(PathDescription remote, Duration timeout,
                                              std::optional<std::string> preferring) {
    return runOn(queue_.executor(),
                 holdingAgent(shared_from_this(), connectOnQueue(std::move(remote), timeout, std::move(preferring))));
}

Awaitable<> PathAgent::setRemoteOnQueue(PathDescription remote) {
    // Stored before the first suspension, so the peer's checks can be verified while permissions
    // are still pending; until this is set, answerCheck merely counts them as early.
    round_->remote = std::move(remote);
    // This copy keeps the allocation alive across the wait, and lets the code below recognise
    // whether the round still uses the same relay.
    const auto relay = round_->relay;
    if (!relay) co_return;
    const auto checkable = [this](const TransportAddress& address) { return isCheckable(address); };
    const auto peers = remoteAddresses(*round_->remote, checkable);
    auto permitting = relay->permitAll(relay->permissionIPs(peers, false));
    // The permissions share the relay's one budget with the allocation.
    const Duration deadline = round_->relayDeadline.value_or(clock().now() + relayBudget);
    auto bounded = agent::untilDeadline(queue_, std::move(permitting), deadline);
    const bool permitted = (co_await std::move(bounded)).has_value();
    // A restart during the wait installs a new round, whose relay must not be marked as failed
    // because of the old one.
    if (permitted || round_->relay != relay) co_return;
    // They go on, and a refresh renews those granted; the next Viewer is better off asking for
    // another relay.
    round_->relayFailed = true;
    round_->relayStatus += ", too slow to permit the peer";
}

// Translates the peer's IPv4 addresses first, then starts the checks and waits for resumeWaiter to
// deliver either a path or an error. The closed state is tested twice because the agent can be
// closed while the translation is suspended.
Awaitable<PathAgent::Path> PathAgent::connectOnQueue(PathDescription remote, Duration timeout,
                                                     std::optional<std::string> preferring) {
    if (isClosed_) throw AgentError(AgentError::Case::noPath);
    const auto checkable = [this](const TransportAddress& address) { return isCheckable(address); };
    auto addresses = remoteAddresses(remote, checkable);
    auto translating = translate(std::move(addresses), options_.nat64, runtime());
    const auto translations = co_await std::move(translating);
    // One waiter at a time: a second caller is turned away rather than cutting the first one short.
    if (round_->waiter || isClosed_) throw AgentError(AgentError::Case::noPath);
    auto waiter = std::make_shared<Completion<Path>>();
    // The wait has to be taken before the pointer is moved away below. It may also be settled
    // before it is awaited, as beginChecks resolves the waiter at once when a path is already
    // chosen.
    auto waiting = waiter->wait();
    beginChecks(remote, translations, timeout, std::move(preferring), std::move(waiter));
    co_return co_await std::move(waiting);
}

// Maps IPv4 addresses to their translated forms; IPv6 ones are removed first, and with nothing
// left the offload is skipped. The offloaded function works on its own captures and touches no
// agent state, so it does not depend on running on the queue.
Awaitable<PathAgent::Translations> PathAgent::translate(std::vector<TransportAddress> addresses, Translator translator,
                                                        Runtime& runtime) {
    std::erase_if(addresses, [](const TransportAddress& address) { return !address.isIPv4(); });
    if (addresses.empty()) co_return Translations{};
    auto translateAll = [addresses = std::move(addresses), translator = std::move(translator)] {
        Translations translations;
        for (const auto& address : addresses) {
            if (auto translated = translator(address)) {
                translations.insert_or_assign(address, std::move(*translated));
            } else {
                // The last result for a repeated address wins: if it was translated the first time
                // but not the second, its entry is removed again.
                translations.erase(address);
            }
        }
        return translations;
    };
    auto translating = offload(runtime, std::move(translateAll));
    co_return co_await std::move(translating);
}

void PathAgent::beginChecks(const PathDescription& remote, const Translations& translations, Duration timeout,
                            std::optional<std::string> preferring, std::shared_ptr<Completion<Path>> waiter) {
    Round& round = *round_;
    round.remote = remote;
    round.preferredInterface = std::move(preferring);
    round.waiter = std::move(waiter);
    // The controlled side can adopt a route in answerCheck before connect is called. The waiter is
    // then resolved straight away, and neither a check timer nor a timeout is set up.
    if (round.isChosen && path_) {
        resumeWaiter(path_, std::nullopt);
        return;
    }

    const auto checkable = [this](const TransportAddress& address) { return isCheckable(address); };
    // The controlled side reaches the peer's relay only through its own.
    const auto pairs =
        agent::formPairs(round.localSockets(), remote, translations, role_ == Role::controlling, checkable);
    // This instant is the zero point for relayAfter, for checkingTime and for the answer times
    // shown in the report.
    round.checksStarted = clock().now();
    round.checking = pairs;
    std::weak_ptr<PathAgent> weak = weak_from_this();
    // The first tick has no delay and later ones follow every checkInterval. The round owns the
    // timer, so a strong reference in its callback would form a cycle that keeps the agent alive.
    round.checkTimer = std::make_unique<RepeatingTimer>(queue_, Duration::zero(), checkInterval,
                                                        whileAlive(weak, &PathAgent::checkTick, pairs));

    // The round number keeps a timeout left over from before a restart from failing the new
    // round's waiter. If a path was found in time, there is no waiter left and resumeWaiter
    // returns without effect.
    queue_.asyncAfter(timeout, [agent = shared_from_this(), number = round.number] {
        if (agent->round_->number == number) agent->resumeWaiter(std::nullopt, AgentError::Case::noPath);
    });
}

bool PathAgent::isCheckable(const TransportAddress& address) const {
    if (isUnspecifiedMulticastOrBroadcast(address)) return false;
    return isLoopback(address) == options_.loopbackOnly;
}

void PathAgent::checkTick(const std::vector<CandidatePair>& pairs) {
    // Nomination is retried on each tick because relayAfter can pass without a new answer
    // arriving, which makes a relayed pair eligible by time alone.
    nominateIfReady();
    Round& round = *round_;
    // The line above may just have chosen a pair, so the state is tested afterwards. The
    // controlled side does not stop here: it goes on checking after adopting a route, until
    // checkingTime is over.
    if (role_ == Role::controlling && round.isChosen) return;
    if (round.checksStarted && clock().now() - *round.checksStarted > checkingTime) {
        if (round.checkTimer) round.checkTimer->cancel();
        return;
    }
    for (const auto& pair : pairs) sendCheck(pair, false);
}

// Builds one binding request, signed with the peer's password, and registers its answer handler
// before sending. The username puts the receiver's fragment first: with "ab" for the peer and "cd"
// for this side it reads "ab:cd", which is the order answerCheck expects at the other end.
void PathAgent::sendCheck(const CandidatePair& pair, bool nominate) {
    Round& round = *round_;
    if (!round.remote) return;
    const auto transactionID = StunMessage::newTransactionID();
    StunMessage request{StunMessage::binding, StunMessage::Kind::request, transactionID, {}};
    request.attributes.push_back({StunMessage::username, bytesOf(round.remote->ufrag + ":" + round.ufrag)});
    request.attributes.push_back({StunMessage::priority, bigEndian(checkPriority, 4)});
    request.attributes.push_back({role_ == Role::controlling ? StunMessage::iceControlling : StunMessage::iceControlled,
                                  bigEndian(tieBreaker_, 8)});
    if (role_ == Role::controlling && nominate) request.attributes.push_back({StunMessage::useCandidate, {}});
    const auto bytes = request.encode(bytesOf(round.remote->password), true);
    if (!bytes) return;

    std::weak_ptr<PathAgent> weak = weak_from_this();
    // The handler carries the pair, as the response itself does not say which check it answers. It
    // holds the agent weakly because the agent's own round stores it.
    round.pending[transactionID] = [weak, pair](const StunMessage& response, const Bytes& datagram,
                                                const TransportAddress& sender) {
        if (const auto agent = weak.lock()) agent->checkAnswered(response, datagram, sender, pair);
    };
    // A check is one datagram: the next tick sends a new one rather than this one again.
    queue_.asyncAfter(checkLifetime, [weak, transactionID] {
        if (const auto agent = weak.lock()) agent->round_->pending.erase(transactionID);
    });
    // An index outside the round's sockets sends nothing; the pending entry then simply expires.
    if (pair.socket >= 0 && static_cast<std::size_t>(pair.socket) < round.locals.size()) {
        round.locals[static_cast<std::size_t>(pair.socket)].socket->send(*bytes, pair.address);
    }
}

void PathAgent::checkAnswered(const StunMessage& response, const Bytes& datagram, const TransportAddress& sender,
                              const CandidatePair& pair) {
    Round& round = *round_;
    if (!round.remote) return;
    if (response.kind != StunMessage::Kind::success) return;
    // Both conditions are needed: the answer must come from the very address that was checked, and
    // its signature must match the peer's password. Anything else is only counted and leaves the
    // pair unproven.
    if (sender != pair.address || !StunMessage::isAuthentic(datagram, bytesOf(round.remote->password))) {
        ++round.strayAnswers;
        return;
    }
    round.trusted.insert(pair.address);
    const auto now = clock().now();
    // Checks repeat on every tick, so only a pair's first answer is timed; later ones would
    // overwrite how quickly it first worked.
    if (round.checksStarted && !round.answeredAfter.contains(pair)) {
        round.answeredAfter.emplace(pair, now - *round.checksStarted);
    }
    if (round.isChosen && round.chosenPair == pair) {
        round.lastHeard = now;
        round.lastAnswered = now;
    }
    // For the controlled side an answer only proves the address and refreshes the chosen pair; the
    // choice itself belongs to the peer and arrives through answerCheck.
    if (role_ == Role::controlled) return;
    if (round.isChosen) {
        // How a probe of the upgrade timer takes over.
        const agent::PairRanking ranking(round.localSockets(), round.checking, round.preferredInterface);
        // A lower rank is better, and the comparison is strict, so an equally ranked pair does not
        // displace the current one.
        if (round.chosenPair && ranking.rank(pair) < ranking.rank(*round.chosenPair)) choose(pair);
        return;
    }
    if (std::find(round.answered.begin(), round.answered.end(), pair) == round.answered.end()) {
        round.answered.push_back(pair);
    }
    nominateIfReady();
}

// Called both on ticks and after answers, so it must be harmless to repeat: once a pair is chosen,
// or before the checks start, it returns without doing anything.
void PathAgent::nominateIfReady() {
    Round& round = *round_;
    if (role_ != Role::controlling || round.isChosen || !round.checksStarted) return;
    const agent::PairRanking ranking(round.localSockets(), round.checking, round.preferredInterface);
    const bool relayAfterPassed = clock().now() - *round.checksStarted >= options_.relayAfter;
    if (const auto nominee = ranking.nominee(round.answered, relayAfterPassed)) choose(*nominee);
}

// Switches the controlling side to a pair, for the first nomination and for later upgrades alike.
// The route, path and chosen pair are set before the timers, the nominating check and the handler,
// all of which may rely on them.
void PathAgent::choose(const CandidatePair& chosen) {
    const CandidatePair pair = chosen;
    Round& round = *round_;
    round.route = Route::direct(pair.socket, pair.address);
    path_ = pair.isRelay ? Path::relayed : Path::direct;
    round.isChosen = true;
    round.chosenPair = pair;
    // Starting both times at the moment of choice keeps the silence of an earlier pair from being
    // held against this one.
    round.lastHeard = clock().now();
    round.lastAnswered = round.lastHeard;
    round.isLossReported = false;
    startSilenceWatch();
    startUpgradeTimer(pair);
    round.checkTimer.reset();
    sendCheck(pair, true);
    startKeepalive(pair);
    if (pathHandler_) {
        // The copy keeps the callable alive if the handler replaces or clears pathHandler_ while
        // it runs.
        const auto handler = pathHandler_;
        handler(*path_, pathDescription());
    }
    resumeWaiter(path_, std::nullopt);
}

// Answers a check of the peer that belongs to this round and, on the controlled side, follows its
// nomination. Three counters separate checks that came before the peer's description, those with
// other credentials and those answered.
void PathAgent::answerCheck(const StunMessage& request, const Bytes& datagram, const Route& route) {
    Round& round = *round_;
    if (!round.remote) {
        ++round.checksEarly;
        return;
    }
    const auto username = request.attribute(StunMessage::username);
    // The mirror image of sendCheck: here this side's fragment comes first and this side's
    // password verifies the datagram, so a check built with the credentials of an earlier round
    // fails.
    if (!username || *username != bytesOf(round.ufrag + ":" + round.remote->ufrag) ||
        !StunMessage::isAuthentic(datagram, bytesOf(round.password))) {
        ++round.checksForOtherRounds;
        return;
    }
    ++round.checksAnswered;
    // Reports the address the check came from, XORed using the transaction ID as STUN requires.
    const StunMessage::Attribute mapped{StunMessage::xorMappedAddressType,
                                        StunMessage::xorAddress(route.peer, request.transactionID)};
    const StunMessage response{StunMessage::binding, StunMessage::Kind::success, request.transactionID, {mapped}};
    if (const auto bytes = response.encode(bytesOf(round.password), true)) sendOnRoute(*bytes, route);
    round.trusted.insert(route.peer);
    if (round.route == route) round.lastHeard = clock().now();

    if (role_ != Role::controlled || !request.attribute(StunMessage::useCandidate)) return;
    // A repeated nomination of the route in use changes nothing, so it neither fills routesLeft
    // nor binds another channel.
    if (round.route == route && round.isChosen) return;
    // Within a round the controlling side only moves on to a better pair, never back: a nomination on
    // a route left behind was sent before the move and overtaken by it (the relay is the slower way).
    if (std::find(round.routesLeft.begin(), round.routesLeft.end(), route) != round.routesLeft.end()) return;
    if (round.isChosen && round.route) {
        // A peer that keeps hopping between addresses must not grow the list without end.
        if (round.routesLeft.size() == Round::routesLeftKept) round.routesLeft.erase(round.routesLeft.begin());
        round.routesLeft.push_back(*round.route);
    }
    round.route = route;
    round.isChosen = true;
    const auto adopted = route.kind;
    if (route.kind == PathKind::relayed && round.relay) {
        // Detached, so adopting the route and resuming the waiter do not wait for the relay's
        // answer.
        spawnDetached(queue_.executor(), bindQuietly(round.relay, route.peer), "binding a channel to the peer");
    }
    // The handler hears of a change between direct and relayed only: moving from one direct route
    // to another leaves path_ equal and is not reported here, unlike in choose.
    if (path_ != adopted) {
        path_ = adopted;
        if (pathHandler_) {
            const auto handler = pathHandler_;
            handler(adopted, pathDescription());
        }
    }
    resumeWaiter(adopted, std::nullopt);
}

void PathAgent::resumeWaiter(std::optional<Path> path, std::optional<AgentError::Case> error) {
    if (!round_->waiter) return;
    // Taken out of the round before it is settled, so a waiter is settled at most once and later
    // calls find none. An error takes precedence over a path.
    const auto waiter = std::move(round_->waiter);
    round_->waiter.reset();
    if (error) {
        waiter->fail(std::make_exception_ptr(AgentError(*error)));
    } else if (path) {
        waiter->resolve(*path);
    }
}

}  // namespace amberglade::connectivity

// Connectivity checks, nomination and the peer's checks: how a pair proves itself and gets chosen.
#include "amberglade/connectivity/PathAgent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace amberglade::connectivity {

namespace {

// Keeps the agent alive while one of its coroutines runs on its queue.
template <class T>
Awaitable<T> holdingAgent([[maybe_unused]] std::shared_ptr<PathAgent> agent, Awaitable<T> task) {
    co_return co_await std::move(task);
}

// A channel on the relay speeds the adopted route up but is not needed: data indications still work.
Awaitable<> bindQuietly(std::shared_ptr<TurnAllocation> relay, TransportAddress peer) {
    try {
        auto binding = relay->bind(std::move(peer), false);
        co_await std::move(binding);
    } catch (const TurnAllocation::TurnError&) {
    }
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

// The peer's addresses worth sending to, from the first candidates of its description only, so that a
// long description cannot make this side work for it.
template <class Predicate>
std::vector<TransportAddress> remoteAddresses(const PathDescription& remote, const Predicate& isCheckable) {
    std::vector<TransportAddress> addresses;
    const auto count = std::min(remote.candidates.size(), PathAgent::maximumRemoteCandidates);
    for (std::size_t index = 0; index < count; ++index) {
        auto address = remote.candidates[index].address();
        if (address && isCheckable(*address)) addresses.push_back(std::move(*address));
    }
    return addresses;
}

Bytes bigEndian(std::uint64_t value, std::size_t length) {
    Bytes bytes(length);
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte, value >>= 8) *byte = value & 0xFF;
    return bytes;
}

}  // namespace

Awaitable<> PathAgent::setRemote(PathDescription remote) {
    return runOn(queue_.executor(), holdingAgent(shared_from_this(), setRemoteOnQueue(std::move(remote))));
}

Awaitable<PathAgent::Path> PathAgent::connect(PathDescription remote, Duration timeout,
                                              std::optional<std::string> preferring) {
    return runOn(queue_.executor(),
                 holdingAgent(shared_from_this(), connectOnQueue(std::move(remote), timeout, std::move(preferring))));
}

Awaitable<> PathAgent::setRemoteOnQueue(PathDescription remote) {
    remote_ = std::move(remote);
    const auto relay = relay_;
    if (!relay) co_return;
    const auto checkable = [this](const TransportAddress& address) { return isCheckable(address); };
    const auto peers = remoteAddresses(*remote_, checkable);
    auto permitting = relay->permitAll(relay->permissionIPs(peers, false));
    co_await std::move(permitting);
}

Awaitable<PathAgent::Path> PathAgent::connectOnQueue(PathDescription remote, Duration timeout,
                                                     std::optional<std::string> preferring) {
    if (isClosed_) throw AgentError(AgentError::Case::noPath);
    const auto checkable = [this](const TransportAddress& address) { return isCheckable(address); };
    auto addresses = remoteAddresses(remote, checkable);
    auto translating = translate(std::move(addresses), options_.nat64, runtime());
    const auto translations = co_await std::move(translating);
    // One waiter at a time: a second caller is turned away rather than cutting the first one short.
    if (waiter_ || isClosed_) throw AgentError(AgentError::Case::noPath);
    auto waiter = std::make_shared<Completion<Path>>();
    auto waiting = waiter->wait();
    beginChecks(remote, translations, timeout, std::move(preferring), std::move(waiter));
    co_return co_await std::move(waiting);
}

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
                translations.erase(address);
            }
        }
        return translations;
    };
    auto translating = offload(runtime, std::move(translateAll));
    co_return co_await std::move(translating);
}

void PathAgent::beginChecks(const PathDescription& remote, const Translations& translations, Duration timeout,
                            std::optional<std::string> preferring, Waiter waiter) {
    remote_ = remote;
    preferredInterface_ = std::move(preferring);
    waiter_ = std::move(waiter);
    if (isChosen_ && path_) {
        resumeWaiter(path_, std::nullopt);
        return;
    }

    std::vector<Pair> pairs;
    const auto candidateCount = std::min(remote.candidates.size(), maximumRemoteCandidates);
    for (std::size_t index = 0; index < candidateCount && pairs.size() < maximumPairs; ++index) {
        const auto& candidate = remote.candidates[index];
        const bool isRelay = candidate.kind == PathDescription::Candidate::Kind::relayed;
        // The controlled side reaches the peer's relay only through its own.
        if (isRelay && role_ == Role::controlled) continue;
        const auto address = candidate.address();
        if (!address) continue;
        std::vector<TransportAddress> addresses{*address};
        if (const auto translation = translations.find(*address); translation != translations.end()) {
            addresses.push_back(translation->second);
        }
        for (const auto& peer : addresses) {
            if (!isCheckable(peer)) continue;
            const auto family = peer.isIPv4() ? UDPSocket::Family::ipv4 : UDPSocket::Family::ipv6;
            for (std::size_t socket = 0; socket < locals_.size() && pairs.size() < maximumPairs; ++socket) {
                if (locals_[socket].socket->family() != family) continue;
                pairs.push_back({static_cast<int>(socket), peer, isRelay});
            }
        }
    }

    checksStarted_ = clock().now();
    checking_ = pairs;
    std::weak_ptr<PathAgent> weak = weak_from_this();
    checkTimer_ = std::make_unique<RepeatingTimer>(queue_, Duration::zero(), checkInterval, [weak, pairs] {
        if (const auto agent = weak.lock()) agent->checkTick(pairs);
    });

    queue_.asyncAfter(timeout, [agent = shared_from_this(), round = round_] {
        if (agent->round_ == round) agent->resumeWaiter(std::nullopt, AgentError::Case::noPath);
    });
}

bool PathAgent::isCheckable(const TransportAddress& address) const {
    if (isUnspecifiedMulticastOrBroadcast(address)) return false;
    return isLoopback(address) == options_.loopbackOnly;
}

void PathAgent::checkTick(const std::vector<Pair>& pairs) {
    nominateIfReady();
    if (role_ == Role::controlling && isChosen_) return;
    if (checksStarted_ && clock().now() - *checksStarted_ > checkingTime) {
        if (checkTimer_) checkTimer_->cancel();
        return;
    }
    for (const auto& pair : pairs) sendCheck(pair, false);
}

void PathAgent::sendCheck(const Pair& pair, bool nominate) {
    if (!remote_) return;
    const auto transactionID = StunMessage::newTransactionID();
    StunMessage request{StunMessage::binding, StunMessage::Kind::request, transactionID, {}};
    request.attributes.push_back({StunMessage::username, bytesOf(remote_->ufrag + ":" + localUfrag_)});
    request.attributes.push_back({StunMessage::priority, bigEndian(checkPriority, 4)});
    request.attributes.push_back({role_ == Role::controlling ? StunMessage::iceControlling : StunMessage::iceControlled,
                                  bigEndian(tieBreaker_, 8)});
    if (role_ == Role::controlling && nominate) request.attributes.push_back({StunMessage::useCandidate, {}});
    const auto bytes = request.encode(bytesOf(remote_->password), true);
    if (!bytes) return;

    std::weak_ptr<PathAgent> weak = weak_from_this();
    pending_[transactionID] = [weak, pair](const StunMessage& response, const Bytes& datagram,
                                           const TransportAddress& sender) {
        if (const auto agent = weak.lock()) agent->checkAnswered(response, datagram, sender, pair);
    };
    // A check is one datagram: the next tick sends a new one rather than this one again.
    queue_.asyncAfter(checkLifetime, [weak, transactionID] {
        if (const auto agent = weak.lock()) agent->pending_.erase(transactionID);
    });
    if (pair.socket >= 0 && static_cast<std::size_t>(pair.socket) < locals_.size()) {
        locals_[static_cast<std::size_t>(pair.socket)].socket->send(*bytes, pair.address);
    }
}

void PathAgent::checkAnswered(const StunMessage& response, const Bytes& datagram, const TransportAddress& sender,
                              const Pair& pair) {
    if (!remote_) return;
    if (response.kind != StunMessage::Kind::success) return;
    if (sender != pair.address || !StunMessage::isAuthentic(datagram, bytesOf(remote_->password))) {
        ++strayAnswers_;
        return;
    }
    trusted_.insert(pair.address);
    const auto now = clock().now();
    if (checksStarted_ && !answeredAfter_.contains(pair)) answeredAfter_.emplace(pair, now - *checksStarted_);
    if (isChosen_ && chosenPair_ == pair) {
        lastHeard_ = now;
        lastAnswered_ = now;
    }
    if (role_ == Role::controlled) return;
    if (isChosen_) {
        // How a probe of the upgrade timer takes over.
        if (chosenPair_ && rank(pair) < rank(*chosenPair_)) choose(pair);
        return;
    }
    if (std::find(answered_.begin(), answered_.end(), pair) == answered_.end()) answered_.push_back(pair);
    nominateIfReady();
}

int PathAgent::rank(const Pair& pair) const { return (isPreferred(pair) ? 0 : 2) + (pair.isRelay ? 1 : 0); }

bool PathAgent::isPreferred(const Pair& pair) const {
    if (!preferredInterface_) return true;
    const auto isOnPreferred = [this](const Pair& candidate) {
        return candidate.socket >= 0 && static_cast<std::size_t>(candidate.socket) < locals_.size() &&
               locals_[static_cast<std::size_t>(candidate.socket)].interface == *preferredInterface_;
    };
    // A preference no pair can meet does not hold anything back.
    if (std::none_of(checking_.begin(), checking_.end(), isOnPreferred)) return true;
    return isOnPreferred(pair);
}

void PathAgent::nominateIfReady() {
    if (role_ != Role::controlling || isChosen_ || !checksStarted_ || answered_.empty()) return;
    auto best = answered_.front();
    auto bestRank = rank(best);
    for (const auto& pair : answered_) {
        if (const auto pairRank = rank(pair); pairRank < bestRank) {
            best = pair;
            bestRank = pairRank;
        }
    }
    if (bestRank != 0 && clock().now() - *checksStarted_ < options_.relayAfter) return;
    choose(best);
}

void PathAgent::choose(const Pair& chosen) {
    const Pair pair = chosen;
    route_ = Route::direct(pair.socket, pair.address);
    path_ = pair.isRelay ? Path::relayed : Path::direct;
    isChosen_ = true;
    chosenPair_ = pair;
    lastHeard_ = clock().now();
    lastAnswered_ = lastHeard_;
    isLossReported_ = false;
    startSilenceWatch();
    startUpgradeTimer(pair);
    checkTimer_.reset();
    sendCheck(pair, true);
    startKeepalive(pair);
    if (pathHandler_) {
        const auto handler = pathHandler_;
        handler(*path_);
    }
    resumeWaiter(path_, std::nullopt);
}

void PathAgent::answerCheck(const StunMessage& request, const Bytes& datagram, const Route& route) {
    if (!remote_) {
        ++checksEarly_;
        return;
    }
    const auto username = request.attribute(StunMessage::username);
    if (!username || *username != bytesOf(localUfrag_ + ":" + remote_->ufrag) ||
        !StunMessage::isAuthentic(datagram, bytesOf(localPassword_))) {
        ++checksForOtherRounds_;
        return;
    }
    ++checksAnswered_;
    const StunMessage::Attribute mapped{StunMessage::xorMappedAddressType,
                                        StunMessage::xorAddress(route.peer, request.transactionID)};
    const StunMessage response{StunMessage::binding, StunMessage::Kind::success, request.transactionID, {mapped}};
    if (const auto bytes = response.encode(bytesOf(localPassword_), true)) sendOnRoute(*bytes, route);
    trusted_.insert(route.peer);
    if (route_ == route) lastHeard_ = clock().now();

    if (role_ != Role::controlled || !request.attribute(StunMessage::useCandidate)) return;
    if (route_ == route && isChosen_) return;
    route_ = route;
    isChosen_ = true;
    const auto adopted = route.kind;
    if (route.kind == PathKind::relayed && relay_) {
        spawnDetached(queue_.executor(), bindQuietly(relay_, route.peer), "binding a channel to the peer");
    }
    if (path_ != adopted) {
        path_ = adopted;
        if (pathHandler_) {
            const auto handler = pathHandler_;
            handler(adopted);
        }
    }
    resumeWaiter(adopted, std::nullopt);
}

void PathAgent::resumeWaiter(std::optional<Path> path, std::optional<AgentError::Case> error) {
    if (!waiter_) return;
    const auto waiter = std::move(waiter_);
    waiter_.reset();
    if (error) {
        waiter->fail(std::make_exception_ptr(AgentError(*error)));
    } else if (path) {
        waiter->resolve(*path);
    }
}

}  // namespace amberglade::connectivity

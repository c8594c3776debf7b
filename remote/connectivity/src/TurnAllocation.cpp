#include "amberglade/connectivity/TurnAllocation.h"

#include "amberglade/core/WhileAlive.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace amberglade::connectivity {
namespace {

// Runs `task` while holding `owner`, so an allocation outlives every coroutine working on it.
//
// Throughout, a coroutine is created in a statement of its own and only then awaited: g++ 12 can
// destroy temporaries made inside a co_await expression twice (a lambda turned into a std::function
// argument, for one).
template <class T>
Awaitable<T> keepingAlive([[maybe_unused]] std::shared_ptr<TurnAllocation> owner, Awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
    } else {
        co_return co_await std::move(task);
    }
}

void appendBigEndian16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

std::uint16_t bigEndian16(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

StunMessage::Attribute xorPeerAddress(const TransportAddress& peer, const Bytes& transactionID) {
    return {StunMessage::xorPeerAddress, StunMessage::xorAddress(peer, transactionID)};
}

TurnAllocation::AttributesFor lifetimeOf(std::uint32_t seconds) {
    Bytes value{static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
                static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
    return [value](const Bytes&) { return std::vector<StunMessage::Attribute>{{StunMessage::lifetime, value}}; };
}

}  // namespace

std::shared_ptr<TurnAllocation> TurnAllocation::make(RelayServer server, std::shared_ptr<UdpSocket> socket,
                                                     SerialQueue& queue) {
    return std::shared_ptr<TurnAllocation>(new TurnAllocation(std::move(server), std::move(socket), queue));
}

TurnAllocation::TurnAllocation(RelayServer server, std::shared_ptr<UdpSocket> socket, SerialQueue& queue)
    : server_(std::move(server)), socket_(std::move(socket)), queue_(SerialQueue::sharing(queue)) {}

TurnAllocation::~TurnAllocation() = default;

Awaitable<TransportAddress> TurnAllocation::allocate() {
    return boost::asio::co_spawn(queue_.executor(), keepingAlive(shared_from_this(), allocateOnQueue()),
                                 boost::asio::use_awaitable);
}

Awaitable<StunMessage> TurnAllocation::exchange(StunMessage::Method method, AttributesFor attributes) {
    return boost::asio::co_spawn(queue_.executor(),
                                 keepingAlive(shared_from_this(), exchangeOnQueue(method, std::move(attributes))),
                                 boost::asio::use_awaitable);
}

Awaitable<> TurnAllocation::permit(Bytes ip) {
    return boost::asio::co_spawn(queue_.executor(), keepingAlive(shared_from_this(), permitOnQueue(std::move(ip))),
                                 boost::asio::use_awaitable);
}

Awaitable<> TurnAllocation::permitAll(std::set<Bytes> ips) {
    std::vector<Awaitable<>> permits;
    permits.reserve(ips.size());
    for (const auto& ip : ips) permits.push_back(permit(ip));
    return whenAll(std::move(permits));
}

Awaitable<> TurnAllocation::bind(TransportAddress peer, bool rebinding) {
    return boost::asio::co_spawn(queue_.executor(),
                                 keepingAlive(shared_from_this(), bindOnQueue(std::move(peer), rebinding)),
                                 boost::asio::use_awaitable);
}

Awaitable<TransportAddress> TurnAllocation::allocateOnQueue() {
    auto exchanging = exchangeOnQueue(StunMessage::allocate, [](const Bytes&) {
        return std::vector<StunMessage::Attribute>{{StunMessage::requestedTransport, Bytes{17, 0, 0, 0}}};
    });
    ++allocating_;
    std::optional<StunMessage> response;
    std::exception_ptr failure;
    try {
        response = co_await std::move(exchanging);
    } catch (...) {
        failure = std::current_exception();
    }
    --allocating_;
    // A close meanwhile held the release back until now: whatever the server made of this Allocate,
    // the release undoes it.
    if (closed_) startRelease();
    if (failure) std::rethrow_exception(failure);
    const auto value = response->attribute(StunMessage::xorRelayedAddress);
    const auto relayed = value ? StunMessage::addressFromXor(*value, response->transactionID) : std::nullopt;
    if (!relayed) throw TurnError::refused(response->errorCode());
    relayedAddress_ = relayed;
    if (!closed_) startRefreshTimer();
    co_return *relayed;
}

void TurnAllocation::startRefreshTimer() {
    std::weak_ptr<TurnAllocation> weak = weak_from_this();
    refreshTimer_ =
        std::make_unique<RepeatingTimer>(queue_, refreshInterval, whileAlive(weak, &TurnAllocation::refreshTick));
}

void TurnAllocation::refreshTick() {
    std::vector<TransportAddress> permitting;
    for (const auto& ip : permitted_) permitting.push_back({ip, 0});
    std::vector<TransportAddress> bound;
    for (const auto& [number, peer] : peers_) {
        const auto channel = channels_.find(peer);
        if (channel != channels_.end() && channel->second == number) bound.push_back(peer);
    }
    spawnDetached(queue_.executor(), keepingAlive(shared_from_this(), refresh(std::move(permitting), std::move(bound))),
                  "TURN refresh");
}

Awaitable<> TurnAllocation::refresh(std::vector<TransportAddress> permitting, std::vector<TransportAddress> channels) {
    auto refreshing = exchangeOnQueue(StunMessage::refresh, lifetimeOf(refreshLifetime));
    try {
        co_await std::move(refreshing);
    } catch (const TurnError&) {
        // The lifetime outlasts two refresh intervals, so the next tick still comes in time.
    }
    auto permits = permitAll(permissionIPs(permitting, true));
    co_await std::move(permits);
    for (const auto& peer : channels) {
        auto binding = bindOnQueue(peer, true);
        try {
            co_await std::move(binding);
        } catch (const TurnError&) {
            // The binding stays in place until it expires; the next tick tries again.
        }
    }
}

std::set<Bytes> TurnAllocation::permissionIPs(const std::vector<TransportAddress>& peers, bool again) const {
    std::set<Bytes> ips;
    if (!relayedAddress_) return ips;
    for (const auto& peer : peers) {
        if (peer.isIPv4() != relayedAddress_->isIPv4()) continue;
        if (!again && permitted_.contains(peer.ip)) continue;
        ips.insert(peer.ip);
    }
    return ips;
}

Awaitable<> TurnAllocation::permitOnQueue(Bytes ip) {
    auto exchanging = exchangeOnQueue(StunMessage::createPermission, [ip](const Bytes& transactionID) {
        return std::vector<StunMessage::Attribute>{xorPeerAddress({ip, 0}, transactionID)};
    });
    try {
        co_await std::move(exchanging);
        permitted_.insert(ip);
    } catch (const TurnError&) {
        // Refreshes renew only what the server granted; the owner asks again when it needs to.
    }
}

std::optional<std::uint16_t> TurnAllocation::channelToBind(const TransportAddress& peer, bool rebinding) {
    if (const auto bound = channels_.find(peer); bound != channels_.end()) {
        return rebinding ? std::optional(bound->second) : std::nullopt;
    }
    for (const auto& [number, reserved] : peers_) {
        if (reserved == peer) return std::nullopt;
    }
    // Past the last number the peer is served by Send indications.
    if (nextChannel_ > lastChannel) return std::nullopt;
    const std::uint16_t number = nextChannel_++;
    peers_.emplace(number, peer);
    return number;
}

Awaitable<> TurnAllocation::bindOnQueue(TransportAddress peer, bool rebinding) {
    const auto channel = channelToBind(peer, rebinding);
    if (!channel) co_return;
    auto exchanging = exchangeOnQueue(StunMessage::channelBind, [peer, number = *channel](const Bytes& transactionID) {
        Bytes value;
        appendBigEndian16(value, number);
        appendBigEndian16(value, 0);
        return std::vector<StunMessage::Attribute>{{StunMessage::channelNumber, value},
                                                   xorPeerAddress(peer, transactionID)};
    });
    try {
        co_await std::move(exchanging);
    } catch (...) {
        // A failed renewal keeps the binding the server still holds; a failed first binding frees
        // the peer for a new number (this one is never handed out again).
        if (!channels_.contains(peer)) peers_.erase(*channel);
        throw;
    }
    channels_[peer] = *channel;
}

void TurnAllocation::send(const Bytes& datagram, const TransportAddress& peer) {
    if (const auto channel = channels_.find(peer); channel != channels_.end()) {
        Bytes message;
        message.reserve(4 + datagram.size());
        appendBigEndian16(message, channel->second);
        appendBigEndian16(message, static_cast<std::uint16_t>(datagram.size()));
        message.insert(message.end(), datagram.begin(), datagram.end());
        socket_->send(message, server_.address);
        return;
    }
    StunMessage indication{StunMessage::send, StunMessage::Kind::indication, StunMessage::newTransactionID(), {}};
    indication.attributes = {xorPeerAddress(peer, indication.transactionID), {StunMessage::dataType, datagram}};
    if (const auto encoded = indication.encode()) socket_->send(*encoded, server_.address);
}

void TurnAllocation::handle(const Bytes& datagram) {
    if (!datagram.empty() && (datagram[0] >> 4) == 0x4) {
        const auto peer = datagram.size() >= 4 ? peers_.find(bigEndian16(datagram, 0)) : peers_.end();
        const std::size_t length = datagram.size() >= 4 ? bigEndian16(datagram, 2) : 0;
        if (peer == peers_.end() || datagram.size() < 4 + length) {
            ++dropped_;
            return;
        }
        const TransportAddress from = peer->second;
        onPeerData_(Bytes(datagram.begin() + 4, datagram.begin() + 4 + static_cast<std::ptrdiff_t>(length)), from);
        return;
    }
    const auto message = StunMessage::parse(datagram);
    if (!message) {
        ++dropped_;
        return;
    }
    if (message->kind == StunMessage::Kind::success || message->kind == StunMessage::Kind::error) {
        handleResponse(datagram, *message);
        return;
    }
    if (message->kind == StunMessage::Kind::indication && message->method == StunMessage::data) {
        const auto value = message->attribute(StunMessage::xorPeerAddress);
        const auto peer = value ? StunMessage::addressFromXor(*value, message->transactionID) : std::nullopt;
        const auto data = message->attribute(StunMessage::dataType);
        if (peer && data) {
            onPeerData_(*data, *peer);
            return;
        }
    }
    ++dropped_;
}

void TurnAllocation::close() {
    if (closed_) return;
    closed_ = true;
    if (refreshTimer_) refreshTimer_->cancel();
    refreshTimer_.reset();
    onPeerData_ = [](const Bytes&, const TransportAddress&) {};
    // The owner stops routing datagrams once it closes, yet a stale nonce is only answered with a
    // fresh one: the release needs the server's answers for as long as it runs.
    socket_->setOnDatagram(
        [weak = weak_from_this(), server = server_.address](const Bytes& datagram, const TransportAddress& from) {
            if (const auto self = weak.lock(); self && from == server) self->handle(datagram);
        });
    releaseDeadline_ = queue_.asyncAfter(releaseTime, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->endRelease();
    });
    // A release sent while an Allocate is under way could reach the server before it and leave the
    // allocation made after it to run out on its own; it waits for the Allocate's outcome instead.
    if (allocating_ == 0) startRelease();
}

void TurnAllocation::startRelease() {
    if (releaseStarted_ || released_) return;
    releaseStarted_ = true;
    // The first copy leaves before close() returns, whatever the owner does next.
    auto answer = startTransaction(StunMessage::refresh, lifetimeOf(0));
    spawnDetached(queue_.executor(), keepingAlive(shared_from_this(), release(std::move(answer))), "TURN release");
}

Awaitable<> TurnAllocation::release(Answer first) {
    auto releasing = exchangeFrom(std::move(first), StunMessage::refresh, lifetimeOf(0), true);
    try {
        co_await std::move(releasing);
    } catch (const TurnError&) {
        // Refused or unanswered: the server lets the allocation run out on its own.
    }
    endRelease();
}

void TurnAllocation::endRelease() {
    if (released_) return;
    released_ = true;
    if (releaseDeadline_) releaseDeadline_->cancel();
    releaseDeadline_.reset();
    socket_->close();
    // Nothing can be answered any more: whatever still waits hears so now rather than at its time-out.
    std::vector<Bytes> waiting;
    for (const auto& [id, entry] : pending_) waiting.push_back(id);
    for (const auto& id : waiting) {
        if (auto completion = takePending(id)) (*completion)(std::nullopt);
    }
}

}  // namespace amberglade::connectivity

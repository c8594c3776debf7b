#include "amberglade/connectivity/PathAgent.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>

#include <array>

namespace amberglade::connectivity {

namespace {
const char* caseName(PathAgent::AgentError::Case errorCase) {
    switch (errorCase) {
        case PathAgent::AgentError::Case::noPath:
            return "noPath";
        case PathAgent::AgentError::Case::restarted:
            return "restarted";
    }
    return "noPath";
}

std::uint64_t randomTieBreaker() {
    std::array<unsigned char, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no secure random bytes");
    std::uint64_t value = 0;
    for (const auto byte : bytes) value = (value << 8) | byte;
    return value;
}
}  // namespace

PathAgent::AgentError::AgentError(Case errorCase) : std::runtime_error(caseName(errorCase)), case_(errorCase) {}

const char* PathAgent::text(Loss loss) {
    return loss == Loss::silence ? "the path went quiet" : "checks went unanswered";
}

std::size_t PathAgent::PairHash::operator()(const Pair& pair) const noexcept {
    std::size_t seed = std::hash<int>{}(pair.socket);
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<TransportAddress>{}(pair.address));
    mix(std::hash<bool>{}(pair.isRelay));
    return seed;
}

std::shared_ptr<PathAgent> PathAgent::make(Role role, Options options, Runtime& runtime) {
    return std::shared_ptr<PathAgent>(new PathAgent(role, std::move(options), runtime));
}

PathAgent::PathAgent(Role role, Options options, Runtime& runtime)
    : role_(role),
      options_(std::move(options)),
      queue_("com.brel.amberglade.path", runtime),
      tieBreaker_(randomTieBreaker()),
      localUfrag_(randomCredential(8)),
      localPassword_(randomCredential(24)),
      lastHeard_(runtime.clock().now()),
      lastAnswered_(lastHeard_) {}

PathAgent::~PathAgent() {
    for (auto* timer : {&checkTimer_, &keepaliveTimer_, &upgradeTimer_, &silenceTimer_}) {
        if (*timer) (*timer)->cancel();
    }
}

std::string PathAgent::randomCredential(std::size_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes(length, '\0');
    if (length > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
        throw std::runtime_error("no secure random bytes");
    }
    // 64 characters: the low six bits of a uniform byte are uniform.
    for (auto& character : bytes) character = alphabet[static_cast<unsigned char>(character) & 0x3F];
    return bytes;
}

void PathAgent::send(Bytes datagram) {
    boost::asio::post(queue_.executor(), [weak = weak_from_this(), datagram = std::move(datagram)] {
        const auto self = weak.lock();
        if (!self || !self->route_) return;
        self->sendOnRoute(datagram, *self->route_);
    });
}

Awaitable<PathAgent::Status> PathAgent::status() {
    return onQueue(queue_, [self = shared_from_this()] {
        return Status{self->path_, self->pathDescription(), self->report(), self->relayRefused_};
    });
}

void PathAgent::setDatagramHandler(DatagramHandler handler) {
    queue_.async([weak = weak_from_this(), handler = std::move(handler)] {
        if (const auto self = weak.lock()) self->datagramHandler_ = handler;
    });
}

void PathAgent::setPathHandler(PathHandler handler) {
    queue_.async([weak = weak_from_this(), handler = std::move(handler)] {
        if (const auto self = weak.lock()) self->pathHandler_ = handler;
    });
}

void PathAgent::setLossHandler(LossHandler handler) {
    queue_.async([weak = weak_from_this(), handler = std::move(handler)] {
        if (const auto self = weak.lock()) self->lossHandler_ = handler;
    });
}

void PathAgent::close() {
    queue_.async([self = shared_from_this()] { self->closeOnQueue(); });
}

}  // namespace amberglade::connectivity

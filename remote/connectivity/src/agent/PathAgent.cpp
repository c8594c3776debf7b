/*
 * Covers creating the agent, its random values and the calls other threads make on it. The calls
 * that touch its state do so in work put on `queue_`, so that state needs no lock: `send`, the
 * handler setters and `close` return at once, while `status` and `snapshot` hand back an
 * awaitable. `takeSnapshot` and `relayFailed` read `round_` directly and therefore belong on the
 * queue.
 */
#include "agent/Round.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>

#include <array>

namespace amberglade::connectivity {

namespace {
// The switch has no default, so a compiler can warn when a case is added without a name; the last
// return serves values outside the enumeration.
const char* caseName(PathAgent::AgentError::Case errorCase) {
    switch (errorCase) {
    case PathAgent::AgentError::Case::noPath: return "noPath";
    case PathAgent::AgentError::Case::restarted: return "restarted";
    }
    return "noPath";
}

std::uint64_t randomTieBreaker() {
    std::array<unsigned char, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no secure random bytes");
    std::uint64_t value = 0;
    // The first byte ends up highest: 0x01 followed by 0x02 gives 0x0102 after two steps.
    for (const auto byte : bytes) value = (value << 8) | byte;
    return value;
}
}  // namespace

PathAgent::AgentError::AgentError(Case errorCase) : std::runtime_error(caseName(errorCase)), case_(errorCase) {}

const char* PathAgent::text(Loss loss) {
    return loss == Loss::silence ? "the path went quiet" : "checks went unanswered";
}

std::shared_ptr<PathAgent> PathAgent::make(Role role, Options options, Runtime& runtime) {
    // The agent must be owned by a `shared_ptr`, since its methods call `weak_from_this` and
    // `shared_from_this`; neither works yet inside the constructor.
    return std::shared_ptr<PathAgent>(new PathAgent(role, std::move(options), runtime));
}

// A round exists from the start, so the methods here dereference `round_` without a null test.
// When no random bytes can be had, the tie breaker throws and no agent comes to be.
PathAgent::PathAgent(Role role, Options options, Runtime& runtime)
    : role_(role),
      tieBreaker_(randomTieBreaker()),
      queue_("com.brel.amberglade.path", runtime),
      options_(std::move(options)),
      round_(std::make_unique<Round>(0, runtime.clock().now())) {}

PathAgent::~PathAgent() {
    if (silenceTimer_) silenceTimer_->cancel();
}

// Each random byte picks one character: 0xC1 keeps its low six bits, 1, and becomes B. Length 0
// gives an empty string without asking for random bytes.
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
    // The route is read when the block runs, not when `send` is called, so a datagram sent just
    // before a route appears may still go out. With no route, or with the agent gone, it is
    // dropped and the caller hears nothing.
    boost::asio::post(queue_.executor(), [weak = weak_from_this(), datagram = std::move(datagram)] {
        const auto self = weak.lock();
        if (!self || !self->round_->route) return;
        self->sendOnRoute(datagram, *self->round_->route);
    });
}

Awaitable<PathAgent::Status> PathAgent::status() {
    // The block holds the agent strongly, so it lives until the answer is made, and all fields are
    // read in one block and so belong to the same moment.
    return onQueue(queue_, [self = shared_from_this()] {
        return Status{self->path_, self->pathDescription(), self->report(), self->relayFailed()};
    });
}

Awaitable<PathAgent::Snapshot> PathAgent::snapshot() {
    return onQueue(queue_, [self = shared_from_this()] { return self->takeSnapshot(); });
}

bool PathAgent::relayFailed() const {
    const Round& round = *round_;
    // The round's own flag can report a failure even when there is no relay object to ask.
    return round.relayFailed || (round.relay && round.relay->hasFailed());
}

PathAgent::Snapshot PathAgent::takeSnapshot() const {
    const Round& round = *round_;
    Snapshot seen;
    seen.status = Status{path_, pathDescription(), report(), relayFailed()};
    // The position in `locals` is the socket's number, which the label is made from.
    for (std::size_t index = 0; index < round.locals.size(); ++index) {
        const auto& local = round.locals[index];
        seen.sockets.push_back({socketLabel(static_cast<int>(index)), local.interface, local.socket->interface(),
                                local.isCellular, local.socket->family(), local.socket->port(),
                                local.socket->isClosed()});
    }
    seen.checking = round.checking;
    seen.ufrag = round.ufrag;
    seen.password = round.password;
    seen.stunReport = round.stunReport;
    seen.relayStatus = round.relayStatus;
    // Without a relay these two fields keep their defaults.
    if (round.relay) {
        seen.relayedAddress = round.relay->relayedAddress();
        seen.relayPermissions = round.relay->permittedIPs();
    }
    seen.pendingTransactions = round.pending.size();
    seen.strayAnswers = round.strayAnswers;
    seen.checksAnswered = round.checksAnswered;
    seen.checksEarly = round.checksEarly;
    seen.checksForOtherRounds = round.checksForOtherRounds;
    seen.isClosed = isClosed_;
    return seen;
}

void PathAgent::setDatagramHandler(DatagramHandler handler) {
    // A new handler takes effect only when this block runs, so work queued earlier still sees the
    // old one. The weak reference keeps a pending change from prolonging the agent's life.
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
    // Held strongly, unlike in the setters, so closing still happens when the caller drops its
    // last reference right after this call. For the same reason it cannot be called from the
    // destructor, where `shared_from_this` throws.
    queue_.async([self = shared_from_this()] { self->closeOnQueue(); });
}

}  // namespace amberglade::connectivity

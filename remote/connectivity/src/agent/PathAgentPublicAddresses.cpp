// The second half of gathering: public addresses from one batch of STUN queries, and the relay.
#include "agent/Deadline.h"
#include "agent/Round.h"

#include <algorithm>
#include <array>
#include <utility>

namespace amberglade::connectivity {
namespace {

// The batch sends every query at once, then again at these offsets while it runs.
constexpr std::array<Duration, 3> resendOffsets{std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                std::chrono::milliseconds(1000)};
// After the first answer the others get this long to catch up.
constexpr Duration lateAnswerGrace = std::chrono::milliseconds(300);
constexpr Duration batchLimit = std::chrono::seconds(2);

}  // namespace

std::vector<PathAgent::StunQuery> PathAgent::stunQueries(const TransportAddress& server, bool ipv4Only) const {
    std::vector<StunQuery> queries;
    for (const int index : socketIndices(server))
        queries.push_back({server, index, round_->locals[index].socket, ipv4Only});
    return queries;
}

Awaitable<PathAgent::Results> PathAgent::publicAddresses(std::vector<StunQuery> queries) {
    auto asking = std::make_shared<Asking>();
    auto answered = asking->continuation.wait();
    queue_.async([self = shared_from_this(), queries = std::move(queries), asking] { self->ask(queries, asking); });
    co_return co_await std::move(answered);
}

void PathAgent::ask(const std::vector<StunQuery>& queries, const std::shared_ptr<Asking>& asking) {
    asking->results.assign(queries.size(), std::nullopt);
    const auto self = shared_from_this();
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const StunMessage request{
            StunMessage::binding, StunMessage::Kind::request, StunMessage::newTransactionID(), {}};
        // Every send of a query repeats these bytes, so any of its copies may be the one answered.
        const Bytes bytes = request.encode(std::nullopt, true).value_or(Bytes{});
        asking->ids.push_back(request.transactionID);
        // Matched by transaction ID alone: the answer may come from another address than the server's.
        round_->pending[request.transactionID] = [self, asking, i](const StunMessage& response, const Bytes&,
                                                                   const TransportAddress&) {
            self->queryAnswered(response, i, asking);
        };
        const auto send = [self, query = queries[i], bytes, asking] { self->sendQuery(query, bytes, asking); };
        queue_.async(send);
        for (const auto offset : resendOffsets) queue_.asyncAfter(offset, send);
    }
    queue_.asyncAfter(batchLimit, [self, asking] { self->finish(asking); });
}

void PathAgent::sendQuery(const StunQuery& query, const Bytes& bytes, const std::shared_ptr<Asking>& asking) {
    if (asking->isDone || query.socket->isClosed()) return;
    const auto family = query.server.isIPv4() ? UdpSocket::Family::ipv4 : UdpSocket::Family::ipv6;
    if (query.socket->family() != family) return;
    query.socket->sendBytes(bytes, query.server);
}

void PathAgent::queryAnswered(const StunMessage& response, std::size_t index, const std::shared_ptr<Asking>& asking) {
    if (asking->isDone || asking->results[index]) return;
    // An error response names no address but still counts as the query's answer.
    asking->results[index] = response.xorMappedAddress();
    asking->answers += 1;
    if (static_cast<std::size_t>(asking->answers) == asking->results.size()) {
        finish(asking);
    } else if (asking->answers == 1) {
        queue_.asyncAfter(lateAnswerGrace, [self = shared_from_this(), asking] { self->finish(asking); });
    }
}

void PathAgent::finish(const std::shared_ptr<Asking>& asking) {
    if (asking->isDone) return;
    asking->isDone = true;
    // A batch of an earlier round finds its transactions gone with that round.
    for (const auto& id : asking->ids) round_->pending.erase(id);
    asking->continuation.resolve(asking->results);
}

void PathAgent::recordStunReport(const std::vector<StunQuery>& queries, const Results& results) {
    std::string report;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (i > 0) report += ", ";
        report += socketLabel(queries[i].index);
        if (queries[i].ipv4Only) report += " via NAT64";
        report += i < results.size() && results[i] ? " answered" : " no answer";
    }
    round_->stunReport = std::move(report);
}

std::optional<int> PathAgent::relaySocketIndex(const TransportAddress& toward) const {
    const auto candidates = socketIndices(toward);
    if (candidates.empty()) return std::nullopt;
    if (const auto name = interfaceName(toward)) {
        const auto routed = std::find_if(candidates.begin(), candidates.end(),
                                         [&](int index) { return round_->locals[index].interface == *name; });
        if (routed != candidates.end()) return *routed;
    }
    return candidates.front();
}

Awaitable<std::optional<PathDescription::Candidate>> PathAgent::relayStep(RelayServer server) {
    const auto index = relaySocketIndex(server.address);
    if (!index) co_return std::nullopt;

    Round& round = *round_;
    auto allocation = TurnAllocation::make(std::move(server), round.locals[*index].socket, queue_);
    allocation->setOnPeerData([weak = weak_from_this()](const Bytes& datagram, const TransportAddress& peer) {
        if (const auto self = weak.lock()) self->handle(datagram, Route::relayed(peer));
    });
    // Set before allocating, so the receive path hands the server's answers on this socket to it.
    round.relay = allocation;
    round.relaySocket = *index;
    const std::string label = socketLabel(*index);

    round.relayDeadline = clock().now() + relayBudget;

    std::optional<PathDescription::Candidate> relayed;
    std::string failure;
    try {
        auto allocating = allocation->allocate();
        auto bounded = agent::untilDeadline(queue_, std::move(allocating), *round.relayDeadline);
        if (const auto address = co_await std::move(bounded)) {
            relayed = PathDescription::Candidate::make(PathDescription::Candidate::Kind::relayed, *address);
        } else {
            // The Allocate goes on; should it still succeed, closing the agent releases it.
            failure = "no address within " + std::to_string(roundedMilliseconds(relayBudget)) + " ms";
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A restart meanwhile replaced the round, and with it this relay; a close cut it short. Neither
    // says anything about the relay.
    if (isClosed_ || round_->relay != allocation) co_return std::nullopt;
    // A relay that refuses, never answers or answers too late is of no use to the next Viewer either.
    round_->relayFailed = !relayed;
    round_->relayStatus = relayed ? "allocated on " + label : "failed on " + label + ": " + failure;
    co_return relayed;
}

}  // namespace amberglade::connectivity

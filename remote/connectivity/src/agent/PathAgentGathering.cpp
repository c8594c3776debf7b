// Gathering: host sockets and candidates, then public addresses and the relay, in one description.
#include "agent/Round.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace amberglade::connectivity {
namespace {

using Candidate = PathDescription::Candidate;

// Runs `task` while holding `owner`: a gathering keeps its agent until it returns.
template <class T>
Awaitable<T> keepingAlive([[maybe_unused]] std::shared_ptr<PathAgent> owner, Awaitable<T> task) {
    co_return co_await std::move(task);
}

UdpSocket::Family familyOf(const TransportAddress& address) {
    return address.isIPv4() ? UdpSocket::Family::ipv4 : UdpSocket::Family::ipv6;
}

// Whether `address` is already some candidate's address and port, so a second one adds nothing.
bool isListed(const std::vector<Candidate>& candidates, const TransportAddress& address) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&address](const Candidate& candidate) { return candidate.address() == address; });
}

}  // namespace

Awaitable<PathDescription> PathAgent::gather(std::optional<std::set<std::string>> allowedInterfaces) {
    return runOn(queue_.executor(), keepingAlive(shared_from_this(), gatherOnQueue(std::move(allowedInterfaces))));
}

// Starts a new round and gathers for it. The task receives the agent as a parameter, so it is held
// for the whole run, and a closed agent makes startRound throw before any socket is opened.
Awaitable<PathDescription> PathAgent::restart(std::optional<RelayServer> relay,
                                              std::optional<std::set<std::string>> allowedInterfaces) {
    return runOn(queue_.executor(), restartOnQueue(shared_from_this(), std::move(relay), std::move(allowedInterfaces)));
}

Awaitable<PathDescription> PathAgent::restartOnQueue(std::shared_ptr<PathAgent> self, std::optional<RelayServer> relay,
                                                     std::optional<std::set<std::string>> allowedInterfaces) {
    // Must come first, as gathering writes its sockets, interfaces and reports into whatever round
    // is current.
    self->startRound(std::move(relay));
    auto gathering = self->gatherOnQueue(std::move(allowedInterfaces));
    co_return co_await std::move(gathering);
}

Awaitable<PathDescription> PathAgent::gatherOnQueue(std::optional<std::set<std::string>> allowedInterfaces) {
    round_->allowedInterfaces = std::move(allowedInterfaces);
    auto candidates = openSockets();
    // A copy, because the awaits below let other work run on the queue, and a restart can replace
    // options_.relay meanwhile.
    const Options options = options_;

    std::vector<StunQuery> queries;
    if (options.stunServer) queries = stunQueries(*options.stunServer, false);
    if (options.stunServerIPv4) {
        const TransportAddress server = *options.stunServerIPv4;
        auto translating = translate({server}, options.nat64, runtime());
        const Translations translations = co_await std::move(translating);
        // Without a translation there is simply no NAT64 query. With one, the server is asked at
        // its translated address, and the queries are marked so that their answers are filtered
        // below.
        if (const auto translated = translations.find(server); translated != translations.end()) {
            for (auto& query : stunQueries(translated->second, true)) queries.push_back(std::move(query));
        }
    }

    Results results;
    if (!queries.empty()) {
        auto asking = publicAddresses(queries);
        results = co_await std::move(asking);
    }
    // Results stand at the same positions as their queries. The smaller size bounds the loop, so
    // neither list is read past its end.
    for (std::size_t i = 0; i < std::min(queries.size(), results.size()); ++i) {
        const auto& address = results[i];
        if (!address) continue;
        // Through NAT64 only an IPv4 answer names the public side of the translator.
        if (queries[i].ipv4Only && !address->isIPv4()) continue;
        // Without address translation on the way, the public address equals the host candidate's
        // address and port and would only repeat it. Two sockets reporting the same address are
        // also reduced to one candidate.
        if (isListed(candidates, *address)) continue;
        candidates.push_back(Candidate::make(Candidate::Kind::serverReflexive, *address));
    }
    recordStunReport(queries, results);

    // Only the controlled side allocates a relay. If that fails, relayStep returns nothing and the
    // description goes out with the other candidates.
    if (role_ == Role::controlled && options.relay) {
        auto relaying = relayStep(*options.relay);
        if (auto relayed = co_await std::move(relaying)) candidates.push_back(std::move(*relayed));
    }
    co_return localDescription(std::move(candidates));
}

// Opens one socket for each family and interface and returns their host candidates. One that
// cannot be opened is skipped; the call throws only if the agent is closed or the round ends up
// with no socket at all.
std::vector<PathDescription::Candidate> PathAgent::openSockets() {
    if (isClosed_) throw AgentError(AgentError::Case::noPath);
    std::vector<Candidate> candidates;
    for (const auto family : options_.families) {
        auto interfaces =
            options_.interfaces ? options_.interfaces(family) : currentInterfaces(family, options_.loopbackOnly);
        // With en0 and en1 present, allowing en0 keeps just that one, while allowing only an
        // absent en7 keeps both. The filter works per family, so an interface may be allowed for
        // IPv4 and have no effect on IPv6.
        if (const auto& allowedNames = round_->allowedInterfaces) {
            std::vector<Interface> allowed;
            for (const auto& interface : interfaces) {
                if (allowedNames->contains(interface.name)) allowed.push_back(interface);
            }
            // Naming only absent interfaces must not leave the family without a socket.
            if (!allowed.empty()) interfaces = std::move(allowed);
        }
        for (const auto& interface : interfaces) {
            std::shared_ptr<UdpSocket> socket;
            try {
                socket = UdpSocket::make(family, 0, options_.loopbackOnly, interface.index, queue_);
            } catch (const std::exception&) {
                continue;
            }
            // Read before the entry is appended, so it equals the position the socket is about to
            // take: with two entries present it is 2. Routes and pairs name sockets by this index,
            // so entries must not be reordered or removed within a round.
            const int index = static_cast<int>(round_->locals.size());
            socket->setOnDatagram(
                [weak = weak_from_this(), index](const Bytes& datagram, const TransportAddress& from) {
                    if (const auto self = weak.lock()) self->receive(datagram, from, index);
                });
            round_->locals.push_back({socket, interface.name, interface.isCellular});
            for (const auto& address : interface.addresses) {
                // An interface with several addresses gets several candidates, all with the port
                // of its one socket.
                candidates.push_back(Candidate::make(Candidate::Kind::host, {address, socket->port()}));
            }
        }
    }
    if (round_->locals.empty()) throw AgentError(AgentError::Case::noPath);
    return candidates;
}

// Returns positions in the round's locals, in ascending order, so callers can index that list
// directly. The list is empty if no socket has the family.
std::vector<int> PathAgent::socketIndices(const TransportAddress& sameFamilyAs) const {
    const auto family = familyOf(sameFamilyAs);
    std::vector<int> indices;
    for (std::size_t i = 0; i < round_->locals.size(); ++i) {
        if (round_->locals[i].socket->family() == family) indices.push_back(static_cast<int>(i));
    }
    return indices;
}

PathDescription PathAgent::localDescription(std::vector<PathDescription::Candidate> candidates) const {
    // Read now, so a description always carries the credentials of the current round.
    return {round_->ufrag, round_->password, std::move(candidates)};
}

}  // namespace amberglade::connectivity

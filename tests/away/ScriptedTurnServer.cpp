/*
 * Runs a TURN server on a UDP socket and lets a script choose its answers. `receive` parses a
 * datagram, groups retransmissions by transaction ID, asks the script which copy to answer and
 * with which error, then builds the response, signs it where due and sends it. The request counts
 * sit behind a mutex, so `requests` can be called from another thread, while the socket is made
 * and closed on the server's own queue.
 */
#include "ScriptedTurnServer.h"

#include <string>
#include <utility>
#include <vector>

namespace amberglade::testing {
namespace {

using connectivity::StunMessage;
using connectivity::TransportAddress;

const std::string username = "scripted";
const std::string password = "turn";
const std::string realm = "scripted.test";
const TransportAddress relayed{{127, 0, 0, 1}, 40000};

StunMessage::Attribute errorCode(int code) {
    // The code is split into hundreds and remainder after two zero bytes: 438 becomes 4 and 38.
    return {StunMessage::errorCodeType,
            {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)}};
}

}  // namespace

ScriptedTurnServer::Answer ScriptedTurnServer::likeCoturn(StunMessage::Method, bool isSigned, int) {
    return isSigned ? Answer{} : Answer{1, 401};
}

ScriptedTurnServer::ScriptedTurnServer(Script script, Runtime& runtime)
    : script_(std::move(script)), queue_("scripted-turn-server", runtime) {
    // Waits for the socket to be made, so `entry` can read its port as soon as the constructor
    // returns.
    queue_.sync([this] {
        socket_ = connectivity::UdpSocket::make(connectivity::UdpSocket::Family::ipv4, 0, true, 0, queue_);
        socket_->setOnDatagram(
            [this](const Bytes& datagram, const TransportAddress& from) { receive(datagram, from); });
    });
}

ScriptedTurnServer::~ScriptedTurnServer() {
    queue_.sync([this] { socket_->close(); });
}

nlohmann::json ScriptedTurnServer::entry() const {
    const std::string url = "turn:127.0.0.1:" + std::to_string(socket_->port());
    return {{"iceServers", {{{"urls", url}, {"username", username}, {"credential", password}}}}};
}

int ScriptedTurnServer::requests(StunMessage::Method method) const {
    std::lock_guard lock(mutex_);
    const auto found = requestCounts_.find(method.rawValue);
    return found == requestCounts_.end() ? 0 : found->second;
}

void ScriptedTurnServer::receive(const Bytes& datagram, const TransportAddress& from) {
    const auto request = StunMessage::parse(datagram);
    if (!request || request->kind != StunMessage::Kind::request) return;
    const bool isSigned = request->attribute(StunMessage::messageIntegrity).has_value();
    Transaction seen;
    {
        std::lock_guard lock(mutex_);
        auto [entry, isNew] = transactions_.try_emplace(request->transactionID);
        // Only the first copy of a transaction counts as a request, and `earlier` keeps how many
        // of that method came before it: 0 for the first, 1 for the second. Retransmissions reuse
        // the stored number.
        if (isNew) entry->second.earlier = requestCounts_[request->method.rawValue]++;
        ++entry->second.copies;
        seen = entry->second;
    }
    const int copy = seen.copies;
    const Answer answer = script_(request->method, isSigned, seen.earlier);
    // A script that names copy 2 leaves the first datagram unanswered, so the client has to
    // retransmit to get a response.
    if (answer.copy != copy) return;

    StunMessage response{request->method, StunMessage::Kind::success, request->transactionID, {}};
    if (answer.error) {
        response.kind = StunMessage::Kind::error;
        response.attributes.push_back(errorCode(*answer.error));
        if (*answer.error == 401 || *answer.error == 438) {
            response.attributes.push_back({StunMessage::realm, bytesOf(realm)});
            response.attributes.push_back({StunMessage::nonce, bytesOf("nonce-" + std::to_string(++nonces_))});
        }
    } else if (request->method == StunMessage::allocate) {
        response.attributes.push_back(
            {StunMessage::xorRelayedAddress, StunMessage::xorAddress(relayed, request->transactionID)});
    }
    const bool challenge = answer.error == 401 || answer.error == 438;
    // A 401 or 438 goes out without a key even if the request was signed. Other responses to a
    // signed request use the key made from the three constants above.
    const auto key =
        isSigned && !challenge ? std::optional(StunMessage::longTermKey(username, realm, password)) : std::nullopt;
    if (const auto bytes = response.encode(key, true)) socket_->send(*bytes, from);
}

}  // namespace amberglade::testing

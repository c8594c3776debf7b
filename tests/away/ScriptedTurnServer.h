#pragma once

// A TURN server on loopback that answers as the test scripts it: by request method and by which
// copy of a transaction arrives, so it can be slow, refuse, or fall silent at any step. It grants
// what it answers with success: an Allocate gets a relayed address, every response to a signed
// request is signed, and an unsigned request is challenged first, as coturn does.
#include "amberglade/connectivity/StunMessage.h"
#include "amberglade/connectivity/UdpSocket.h"
#include "amberglade/core/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace amberglade::testing {

class ScriptedTurnServer {
public:
    // What the server does with one request: answer the `copy`-th copy of it (1 to 6) with success or
    // with an error code (401 and 438 come with a new nonce), or stay silent (copy 0).
    struct Answer {
        int copy = 1;
        std::optional<int> error;
    };
    // Given the method, the request's signature and how many requests of that method came before.
    using Script = std::function<Answer(connectivity::StunMessage::Method method, bool isSigned, int earlier)>;

    // Challenges unsigned requests and grants the signed ones at their first copy.
    static Answer likeCoturn(connectivity::StunMessage::Method, bool isSigned, int);

    ScriptedTurnServer(Script script, Runtime& runtime);
    ~ScriptedTurnServer();
    ScriptedTurnServer(const ScriptedTurnServer&) = delete;
    ScriptedTurnServer& operator=(const ScriptedTurnServer&) = delete;

    // The rendezvous service's relay entry for it.
    nlohmann::json entry() const;
    // Requests of `method` received, each copy counted once.
    int requests(connectivity::StunMessage::Method method) const;

private:
    void receive(const Bytes& datagram, const connectivity::TransportAddress& from);

    Script script_;
    SerialQueue queue_;
    std::shared_ptr<connectivity::UdpSocket> socket_;
    mutable std::mutex mutex_;
    struct Transaction {
        int copies = 0;
        int earlier = 0;  // requests of its method before it
    };
    std::map<Bytes, Transaction> transactions_;
    std::map<std::uint16_t, int> requestCounts_;  // method to transactions seen
    int nonces_ = 0;
};

}  // namespace amberglade::testing

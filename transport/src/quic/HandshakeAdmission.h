#pragma once

#include "amberglade/transport/quic/Listener.h"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <string>
#include <unordered_map>

namespace amberglade::transport::quic::detail {

using boost::asio::ip::udp;

// The listener's account of handshakes in progress, which decides what the Initial of a new peer
// gets within `Listener::HandshakeLimits`. On the listener's queue only.
class HandshakeAdmission {
public:
    enum class Verdict {
        start,  // start a handshake
        retry,  // answer with a Retry and keep nothing
        drop,   // answer nothing
    };

    explicit HandshakeAdmission(Listener::HandshakeLimits limits) : limits_(limits) {}

    // `validated`: the Initial returned a valid Retry token from `from`.
    Verdict judge(const udp::endpoint& from, bool validated) const;
    // A handshake from `from` has started; `handshake` names it until `ended`.
    void started(const void* handshake, const udp::endpoint& from);
    // The handshake completed or failed; unknown ones are ignored.
    void ended(const void* handshake);
    // The socket's waiting datagrams are all read; the next read may start handshakes again.
    void readEnded() { startedThisRead_ = 0; }

    std::size_t inProgress() const { return sources_.size(); }

private:
    static std::string sourceOf(const udp::endpoint& from);

    const Listener::HandshakeLimits limits_;
    std::unordered_map<const void*, std::string> sources_;
    std::unordered_map<std::string, std::size_t> perSource_;
    std::size_t startedThisRead_ = 0;
};

}  // namespace amberglade::transport::quic::detail

#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace amberglade::transport::quic {

// The one failure type of the QUIC module: thrown where a call cannot go on, and carried by the
// failure events of listeners, connections and streams.
struct QuicError : std::exception {
    enum class Kind {
        addressInUse,      // the listening port is already taken
        socket,            // any other failure of the UDP socket
        resolve,           // the host name could not be resolved
        tls,               // the TLS handshake failed or a certificate or protocol was refused; code: the TLS alert
        handshakeTimeout,  // the handshake did not finish in time
        idleTimeout,       // nothing was heard from the peer for the idle timeout
        closedByPeer,      // the peer closed the connection; code: its application error code
        protocol,          // a QUIC protocol or internal failure; code: the QUIC transport error code
        streamReset,       // the peer reset the stream or stopped reading it; code: its application error code
        cancelled,         // the stream or connection was cancelled before the operation finished
        backlogFull,  // a send would take the stream past its bound on unacknowledged bytes: the peer takes nothing
    };

    QuicError(Kind kind, std::string detail, std::uint64_t code = 0);

    const char* what() const noexcept override { return message_.c_str(); }

    Kind kind;
    std::uint64_t code;
    std::string detail;

private:
    std::string message_;
};

std::string_view toString(QuicError::Kind kind);

}  // namespace amberglade::transport::quic

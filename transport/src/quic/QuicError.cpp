/*
 * Builds the error value of the transport, with its readable message composed once at construction
 * from kind, code and detail.
 */
#include "amberglade/transport/quic/QuicError.h"

#include <fmt/format.h>

namespace amberglade::transport::quic {

QuicError::QuicError(Kind failure, std::string reason, std::uint64_t errorCode)
    : kind(failure), code(errorCode), detail(std::move(reason)) {
    // Reads the members, since `reason` has been moved from by now. Kind `closedByPeer`, code 7
    // and reason "bye" give "QUIC closedByPeer (7): bye".
    message_ = fmt::format("QUIC {} ({}): {}", toString(kind), code, detail);
}

// The switch has no default, so compilers can warn when a new kind lacks a name. Values outside
// the enum reach "unknown".
std::string_view toString(QuicError::Kind kind) {
    switch (kind) {
    case QuicError::Kind::addressInUse: return "addressInUse";
    case QuicError::Kind::socket: return "socket";
    case QuicError::Kind::resolve: return "resolve";
    case QuicError::Kind::tls: return "tls";
    case QuicError::Kind::handshakeTimeout: return "handshakeTimeout";
    case QuicError::Kind::idleTimeout: return "idleTimeout";
    case QuicError::Kind::closedByPeer: return "closedByPeer";
    case QuicError::Kind::protocol: return "protocol";
    case QuicError::Kind::streamReset: return "streamReset";
    case QuicError::Kind::cancelled: return "cancelled";
    case QuicError::Kind::backlogFull: return "backlogFull";
    }
    return "unknown";
}

}  // namespace amberglade::transport::quic

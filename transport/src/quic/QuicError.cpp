#include "amberglade/transport/quic/QuicError.h"

#include <fmt/format.h>

namespace amberglade::transport::quic {

QuicError::QuicError(Kind kind, std::string detail, std::uint64_t code)
    : kind(kind), code(code), detail(std::move(detail)) {
    message_ = fmt::format("QUIC {} ({}): {}", toString(kind), code, this->detail);
}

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

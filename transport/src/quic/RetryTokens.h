#pragma once

#include "amberglade/core/Bytes.h"

#include <ngtcp2/ngtcp2.h>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <optional>

namespace amberglade::transport::quic::detail {

using boost::asio::ip::udp;

// Address validation without state: a Retry packet hands a new peer a token sealed with a secret
// of this listener, and only an Initial that returns the token from the same address and port
// proves that the peer receives there. Until then the host keeps nothing for it and answers with
// less than it received, so a forged source address gains an attacker nothing. The secret is
// random for each listener, lives only in this object and is wiped with it.
class RetryTokens {
public:
    RetryTokens();
    ~RetryTokens();
    RetryTokens(const RetryTokens&) = delete;
    RetryTokens& operator=(const RetryTokens&) = delete;

    // True when `initial` carries a token in the form this class makes, valid or not.
    static bool carriesRetryToken(const ngtcp2_pkt_hd& initial);

    // The Retry packet answering `initial` from `from`; empty when none could be made.
    Bytes retryPacket(const ngtcp2_pkt_hd& initial, const udp::endpoint& from, ngtcp2_tstamp now) const;
    // The destination connection id of the peer's first Initial, when `initial` carries a token
    // made here for `from` no longer than the validity period ago; none otherwise.
    std::optional<ngtcp2_cid> originalDestination(const ngtcp2_pkt_hd& initial, const udp::endpoint& from,
                                                  ngtcp2_tstamp now) const;

private:
    std::array<std::uint8_t, 32> secret_{};
};

}  // namespace amberglade::transport::quic::detail

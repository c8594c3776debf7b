/*
 * Makes and checks the tokens that let a server validate an address without remembering the peer.
 * `retryPacket` seals the peer's address, the original destination id and the time into a token,
 * and `originalDestination` later recovers that id from the token alone. Both need the same
 * secret, so a token works only with the object that made it.
 */
#include "RetryTokens.h"

#include "Random.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/gnutls.h>

namespace amberglade::transport::quic::detail {
namespace {

// Long enough for a Viewer on a slow path to answer the Retry, short enough that a captured
// token is soon worthless.
constexpr ngtcp2_duration tokenLifetime = 5 * NGTCP2_SECONDS;
// The length of the connection id a Retry hands out, the same as every id this server issues.
constexpr std::size_t connectionIdLength = 16;

}  // namespace

RetryTokens::RetryTokens() { fillRandom(secret_.data(), secret_.size()); }

// `gnutls_memset` is used because a compiler may drop a plain memset on memory that is about to
// die.
RetryTokens::~RetryTokens() { gnutls_memset(secret_.data(), 0, secret_.size()); }

bool RetryTokens::carriesRetryToken(const ngtcp2_pkt_hd& initial) {
    // The length test must come first, as an Initial without a token has no first byte to read.
    // The byte shows only the kind of token, not that it is genuine.
    return initial.token.len > 0 && initial.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

Bytes RetryTokens::retryPacket(const ngtcp2_pkt_hd& initial, const udp::endpoint& from, ngtcp2_tstamp now) const {
    ngtcp2_cid retryId{};
    retryId.datalen = connectionIdLength;
    // The peer must use this new id as the destination of its next Initial, and the token is bound
    // to it.
    fillRandom(retryId.data, retryId.datalen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const auto tokenLength =
        ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), initial.version, from.data(),
                                           static_cast<ngtcp2_socklen>(from.size()), &retryId, &initial.dcid, now);
    if (tokenLength < 0) return {};
    Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    // The ids swap roles: the peer's source id becomes the destination, and the new id becomes the
    // source. The original destination id goes into the integrity tag, which the client checks.
    const auto written =
        ngtcp2_crypto_write_retry(packet.data(), packet.size(), initial.version, &initial.scid, &retryId, &initial.dcid,
                                  token.data(), static_cast<std::size_t>(tokenLength));
    if (written < 0) return {};
    packet.resize(static_cast<std::size_t>(written));
    return packet;
}

std::optional<ngtcp2_cid> RetryTokens::originalDestination(const ngtcp2_pkt_hd& initial, const udp::endpoint& from,
                                                           ngtcp2_tstamp now) const {
    if (!carriesRetryToken(initial)) return std::nullopt;
    ngtcp2_cid original{};
    // Fails if address, port, version or destination id differ from those sealed in, or if the
    // token is too old: made at second 100, it passes at 104 but not at 106.
    if (ngtcp2_crypto_verify_retry_token(
            &original, initial.token.base, initial.token.len, secret_.data(), secret_.size(), initial.version,
            from.data(), static_cast<ngtcp2_socklen>(from.size()), &initial.dcid, tokenLifetime, now) != 0) {
        return std::nullopt;
    }
    return original;
}

}  // namespace amberglade::transport::quic::detail

/*
 * Connects the C callbacks of ngtcp2 and GnuTLS to `ConnectionCore`. Each trampoline recovers the
 * core from the user data pointer and passes on its result, where anything but zero makes ngtcp2
 * fail the running call. The table mixes these trampolines with the crypto helper's ready-made
 * callbacks, and the two functions after it start from a connection reference instead.
 */
#include "NativeCallbacks.h"

#include "ConnectionCore.h"
#include "Random.h"

#include <ngtcp2/ngtcp2_crypto.h>

namespace amberglade::transport::quic::detail {
namespace {

// The cast is unchecked: the user data must be the address of a living `ConnectionCore`, exactly
// as that type.
ConnectionCore& coreOf(void* userData) { return *static_cast<ConnectionCore*>(userData); }

// ngtcp2 gives this callback no way to report failure, which fits `fillRandom`, as that returns
// only with the bytes filled.
void random(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) { fillRandom(destination, length); }

int handshakeCompleted(ngtcp2_conn*, void* userData) { return coreOf(userData).onHandshakeCompleted(); }

int handshakeConfirmed(ngtcp2_conn*, void* userData) { return coreOf(userData).onHandshakeConfirmed(); }

// The core must fill `cid` with `length` bytes and `token` with a stateless reset token, as ngtcp2
// announces both to the peer.
int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* userData) {
    return coreOf(userData).onNewConnectionId(cid, token, length);
}

int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    return coreOf(userData).onRemoveConnectionId(cid);
}

int streamOpen(ngtcp2_conn*, std::int64_t id, void* userData) { return coreOf(userData).onStreamOpen(id); }

// The stream offset is left out because ngtcp2 delivers stream data in order and without gaps. FIN
// may come with the last bytes or with an empty view.
int streamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
               std::size_t length, void* userData, void*) {
    return coreOf(userData).onStreamData(id, ByteView(data, length), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
}

// ngtcp2 does not copy stream data it sends, so the bytes must stay in place until reported here.
// Offset 1000 with length 200 covers bytes 1000 to 1199.
int streamAcknowledged(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* userData,
                       void*) {
    return coreOf(userData).onStreamAcknowledged(id, offset, length);
}

int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* userData, void*) {
    return coreOf(userData).onStreamReset(id, code);
}

int streamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* userData, void*) {
    std::optional<std::uint64_t> errorCode;
    // Without this flag `code` carries no application error, so the core gets an empty optional
    // rather than a number it could mistake for one.
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) errorCode = code;
    return coreOf(userData).onStreamClose(id, errorCode);
}

}  // namespace

ngtcp2_callbacks nativeCallbacks(Role role) {
    // Zeroed first, so callbacks not set below stay null, which ngtcp2 reads as absent.
    ngtcp2_callbacks callbacks{};
    if (role == Role::client) {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        // Set for clients only: on a server the completed handshake is also the confirmed one, and
        // ngtcp2 does not use this callback there.
        callbacks.handshake_confirmed = handshakeConfirmed;
    } else {
        // A server derives its Initial keys from the client's first packet, while a client makes
        // them in `client_initial` before it sends.
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = random;
    callbacks.get_new_connection_id = newConnectionId;
    callbacks.remove_connection_id = removeConnectionId;
    callbacks.handshake_completed = handshakeCompleted;
    callbacks.stream_open = streamOpen;
    callbacks.recv_stream_data = streamData;
    callbacks.acked_stream_data_offset = streamAcknowledged;
    callbacks.stream_reset = streamReset;
    callbacks.stream_close = streamClose;
    return callbacks;
}

// Runs inside the TLS handshake, where a result other than zero makes GnuTLS abort it. A missing
// reference, missing core or empty chain is refused before the verifier is asked.
int verifyPeerCertificate(gnutls_session_t session) {
    auto* reference = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (!reference || !reference->user_data) return GNUTLS_E_CERTIFICATE_ERROR;
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (!chain || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
    // GnuTLS puts the peer's own certificate first; the rest of the chain is not passed on. The
    // view points into the session's memory, so it must not be kept beyond the session.
    const bool accepted = coreOf(reference->user_data).judgePeerCertificate(ByteView(chain[0].data, chain[0].size));
    return accepted ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

ngtcp2_conn* connectionOfReference(ngtcp2_crypto_conn_ref* reference) {
    return coreOf(reference->user_data).nativeConnection();
}

}  // namespace amberglade::transport::quic::detail

/*
 * Handles what ngtcp2 and the TLS handshake report about a connection. Stream callbacks find the
 * stream by id, update it and note it in touched_, while new streams also go into arrived_.
 * Returning zero lets ngtcp2 carry on, so events for unknown streams are ignored without harming
 * the connection.
 */
#include "ConnectionCore.h"

#include "Random.h"

#include <cstring>

namespace amberglade::transport::quic::detail {
namespace {

constexpr std::uint8_t alertNoApplicationProtocol = 120;

}  // namespace

bool ConnectionCore::judgePeerCertificate(ByteView leafDer) {
    // Without a verifier the certificate passes. Only an accepted leaf is stored, under the lock,
    // so a refused one is never given out as the peer's.
    if (verifyPeer_ && !verifyPeer_(leafDer)) return false;
    std::lock_guard lock(sharedMutex_);
    sharedPeerCertificate_ = Bytes(leafDer.begin(), leafDer.end());
    return true;
}

int ConnectionCore::onHandshakeCompleted() {
    // The protocol must have been agreed on, also with a peer that offered none.
    gnutls_datum_t selected{};
    const auto& wanted = tls_->applicationProtocol();
    // The sizes are compared before the bytes, so memcmp never reads past a shorter name.
    if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0 || selected.size != wanted.size() ||
        std::memcmp(selected.data, wanted.data(), wanted.size()) != 0) {
        alpnRefused_ = true;
        ngtcp2_conn_set_tls_alert(conn_, alertNoApplicationProtocol);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // A server's handshake is confirmed once it completes; a client waits for the server's word,
    // which also tells that the server accepted the client's certificate.
    if (role_ == Role::server) handshakeDone_ = true;
    return 0;
}

int ConnectionCore::onHandshakeConfirmed() {
    handshakeDone_ = true;
    return 0;
}

int ConnectionCore::onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
    cid->datalen = length;
    fillRandom(cid->data, length);
    fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (port_) {
        // The id is kept as a string of its raw bytes; onRemoveConnectionId builds the same string
        // to find it again.
        connectionIds_.emplace_back(reinterpret_cast<const char*>(cid->data), length);
        port_->addConnectionId(ByteView(cid->data, length), shared_from_this());
    }
    return 0;
}

int ConnectionCore::onRemoveConnectionId(const ngtcp2_cid* cid) {
    const std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    std::erase(connectionIds_, key);
    if (port_) port_->removeConnectionId(ByteView(cid->data, cid->datalen));
    return 0;
}

int ConnectionCore::onStreamOpen(std::int64_t id) {
    // One-way streams get no entry in streams_, so their later data is ignored too.
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto stream = StreamCore::make(id, weak_from_this(), queue_, Endpoint{remote_.address(), remote_.port()},
                                   options_.streamBacklogLimit);
    streams_[id] = stream;
    arrived_.push_back(stream);
    return 0;
}

int ConnectionCore::onStreamData(std::int64_t id, ByteView data, bool fin) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return 0;
    found->second->dataArrived(data, fin);
    // Only the last entry is checked, so repeats in a row are merged but others are not: data for
    // A, A, B, A leaves A, B, A.
    if (touched_.empty() || touched_.back() != found->second) touched_.push_back(found->second);
    return 0;
}

int ConnectionCore::onStreamAcknowledged(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
    auto found = streams_.find(id);
    // The stream is told where the acknowledged range ends: offset 1000 and length 200 give 1200.
    if (found != streams_.end()) found->second->acknowledged(offset + length);
    return 0;
}

int ConnectionCore::onStreamReset(std::int64_t id, std::uint64_t code) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return 0;
    found->second->resetByPeer(code);
    touched_.push_back(found->second);
    return 0;
}

int ConnectionCore::onStreamClose(std::int64_t id, std::optional<std::uint64_t> code) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return 0;
    // This copy keeps the stream alive once erase has removed the map's own reference.
    auto stream = found->second;
    streams_.erase(found);
    stream->closedByStack(code, completions_);
    touched_.push_back(stream);
    // A stream the peer opened frees its place: the peer may open another.
    if (!ngtcp2_conn_is_local_stream(conn_, id)) ++streamCreditToGive_;
    return 0;
}

}  // namespace amberglade::transport::quic::detail

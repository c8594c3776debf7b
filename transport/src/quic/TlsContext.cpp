/*
 * Loads one end's certificate credentials once and builds GnuTLS sessions from them for QUIC
 * connections. The constructor either leaves usable credentials or throws, and each new session
 * gets the same priorities, application protocol and credentials before it is tied to its
 * connection. Sessions refer to the credentials rather than copying them, so this object must
 * outlive them.
 */
#include "TlsContext.h"

#include "amberglade/transport/quic/QuicError.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace amberglade::transport::quic::detail {
namespace {

// TLS 1.3 alone, with the ciphers and groups the QUIC crypto helper supports; QUIC forbids the
// middlebox compatibility mode.
constexpr const char* priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// The datum only points into the text, so the string must outlive its use; the cast is there
// because GnuTLS takes a non-const pointer.
gnutls_datum_t datumOf(const std::string& text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned int>(text.size())};
}

}  // namespace

TlsContext::TlsContext(Role role, const std::optional<TlsCredentials>& credentials, std::string applicationProtocol,
                       gnutls_certificate_verify_function* verifyPeer)
    : role_(role), applicationProtocol_(std::move(applicationProtocol)) {
    if (gnutls_certificate_allocate_credentials(&credentials_) != 0) {
        throw QuicError(QuicError::Kind::tls, "Could not allocate TLS credentials");
    }
    if (credentials) {
        const auto certificate = datumOf(credentials->certificatePem);
        const auto key = datumOf(credentials->privateKeyPem);
        const int rv =
            gnutls_certificate_set_x509_key_mem2(credentials_, &certificate, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
        if (rv < 0) {
            // The destructor does not run when a constructor throws, so the credentials are freed
            // here.
            gnutls_certificate_free_credentials(credentials_);
            throw QuicError(QuicError::Kind::tls, std::string("Unusable certificate or key: ") + gnutls_strerror(rv));
        }
    }
    gnutls_certificate_set_verify_function(credentials_, verifyPeer);
}

TlsContext::~TlsContext() { gnutls_certificate_free_credentials(credentials_); }

gnutls_session_t TlsContext::newSession(ngtcp2_crypto_conn_ref* ref) const {
    gnutls_session_t session = nullptr;
    // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
    const unsigned flags = (role_ == Role::server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&session, flags) != 0) return nullptr;

    const int configured = role_ == Role::server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                                 : ngtcp2_crypto_gnutls_configure_client_session(session);
    const auto protocol = datumOf(applicationProtocol_);
    // The setup results are checked together, so a failure at any step frees the session in one
    // place. Mandatory ALPN makes the handshake fail when the peer shares no protocol.
    if (gnutls_priority_set_direct(session, priorities, nullptr) != 0 || configured != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
        gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        gnutls_deinit(session);
        return nullptr;
    }
    if (role_ == Role::server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    // The ngtcp2 callbacks find their connection through this pointer, so the reference must stay
    // valid as long as the session is used.
    gnutls_session_set_ptr(session, ref);
    return session;
}

}  // namespace amberglade::transport::quic::detail

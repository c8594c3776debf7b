#pragma once

#include "amberglade/transport/quic/Options.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <optional>
#include <string>

namespace amberglade::transport::quic::detail {

enum class Role { client, server };

// The GnuTLS side of one end: its certificate credentials and the settings every session of that
// end shares (TLS 1.3 only, the one application protocol, a client certificate required by servers).
class TlsContext {
public:
    // Throws QuicError (tls) when the credentials cannot be loaded.
    TlsContext(Role role, const std::optional<TlsCredentials>& credentials, std::string applicationProtocol,
               gnutls_certificate_verify_function* verifyPeer);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    Role role() const { return role_; }
    const std::string& applicationProtocol() const { return applicationProtocol_; }

    // A session set up for QUIC whose pointer is `ref`, or none when GnuTLS refuses.
    gnutls_session_t newSession(ngtcp2_crypto_conn_ref* ref) const;

private:
    Role role_;
    std::string applicationProtocol_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

}  // namespace amberglade::transport::quic::detail

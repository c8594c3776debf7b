#pragma once

#include "TlsContext.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

namespace amberglade::transport::quic::detail {

// The ngtcp2 callback table of one side: the crypto helper's callbacks plus trampolines into
// `ConnectionCore`, whose address is the connection's user data.
ngtcp2_callbacks nativeCallbacks(Role role);

// GnuTLS's verify callback: hands the peer's leaf certificate to the connection's verifier.
int verifyPeerCertificate(gnutls_session_t session);

// The crypto helper's way from a GnuTLS session back to its ngtcp2 connection.
ngtcp2_conn* connectionOfReference(ngtcp2_crypto_conn_ref* reference);

}  // namespace amberglade::transport::quic::detail

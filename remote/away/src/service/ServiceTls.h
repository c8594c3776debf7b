#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

// How every connection to the rendezvous service checks the service: TLS 1.2 or later, a certificate
// that chains to the given authorities (or the system's) and names the host the URL names.
namespace amberglade::away::ServiceTls {

// TLS 1.2 or later and a verified peer. Call before a stream is made from the context: each stream
// copies these settings when it is made.
void requireVerifiedPeer(boost::asio::ssl::context& context);
// The authorities in `certificateAuthorityFile` (PEM), or in the system's default paths when it is
// empty. Each is read once for the process; later calls, from any thread, share what was read. The
// first call reads files: make it off the queues. Throws boost::system::system_error when they
// can't be loaded (and the next call reads again).
X509_STORE* authorities(const std::string& certificateAuthorityFile);
// Makes `context` trust `authorities` (from `authorities()`, never freed); may come after the
// streams are made.
void trust(boost::asio::ssl::context& context, X509_STORE* authorities);

// Whether `host` is an IPv4 or IPv6 address literal rather than a name.
bool isAddressLiteral(const std::string& host);

// Sends `host` as the server name and checks the certificate against it; call before the handshake.
// `TlsStream` is an asio or beast SSL stream. Throws std::runtime_error when the name can't be set.
template <class TlsStream>
void expectHost(TlsStream& stream, const std::string& host) {
    // Server names are for host names only; an address literal is checked against the
    // certificate's addresses instead.
    if (!isAddressLiteral(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        throw std::runtime_error("the service's name can't be sent");
    }
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
}

}  // namespace amberglade::away::ServiceTls

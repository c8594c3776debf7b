/*
 * Parses a single DER certificate, keeping the OpenSSL object beside a copy of its exact bytes,
 * and encodes it as PEM.
 */
#include "amberglade/transport/Certificate.h"

#include "identity/OpenSsl.h"

#include <openssl/pem.h>

#include <stdexcept>

namespace amberglade {

std::optional<Certificate> Certificate::fromDer(ByteView der) {
    const unsigned char* cursor = der.data();
    X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!parsed) {
        // OpenSSL queues errors per thread; left there, this one would surface in a later,
        // unrelated failure.
        ERR_clear_error();
        return std::nullopt;
    }
    std::shared_ptr<X509> certificate(parsed, X509_free);
    // d2i_X509 moves the cursor past what it parsed, so bytes after the certificate make the input
    // invalid.
    if (cursor != der.data() + der.size()) return std::nullopt;
    return Certificate(std::move(certificate), std::make_shared<const Bytes>(der.begin(), der.end()));
}

std::string Certificate::pem() const {
    openssl::Memory bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), certificate_.get()))
        throw std::runtime_error("Certificate PEM encoding failed: " + openssl::takeError());
    return openssl::contents(bio.get());
}

}  // namespace amberglade

/*
 * Turns DER bytes into a certificate that holds OpenSSL's parsed object beside a copy of the bytes
 * it came from, and writes the parsed object out again as PEM.
 */
#include "amberglade/identity/Certificate.h"

#include "keys/NativeObjects.h"
#include "keys/OpenSsl.h"

#include <openssl/pem.h>

#include <stdexcept>

namespace amberglade::identity {

std::optional<Certificate> Certificate::fromDer(ByteView der) {
    const unsigned char* cursor = der.data();
    X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!parsed) {
        ERR_clear_error();
        return std::nullopt;
    }
    auto native = std::make_shared<const Native>(Native{openssl::Certificate(parsed)});
    // d2i_X509 moves the cursor past what it parsed, so trailing bytes show up as a gap here. The
    // native holder already owns the object, so this return frees it.
    if (cursor != der.data() + der.size()) return std::nullopt;
    return Certificate(std::move(native), std::make_shared<const Bytes>(der.begin(), der.end()));
}

std::string Certificate::pem() const {
    openssl::Memory bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), native_->x509.get()))
        throw std::runtime_error("Certificate PEM encoding failed: " + openssl::takeError());
    return openssl::contents(bio.get());
}

}  // namespace amberglade::identity

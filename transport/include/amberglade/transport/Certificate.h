#pragma once

#include "amberglade/core/Bytes.h"

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>

namespace amberglade {

// A parsed X.509 certificate with the DER bytes it came from. Copies share one certificate.
class Certificate {
public:
    // Nothing unless the bytes are exactly one DER certificate.
    static std::optional<Certificate> fromDer(ByteView der);

    const Bytes& der() const { return *der_; }
    std::string pem() const;
    X509* x509() const { return certificate_.get(); }

private:
    Certificate(std::shared_ptr<X509> certificate, std::shared_ptr<const Bytes> der)
        : certificate_(std::move(certificate)), der_(std::move(der)) {}

    std::shared_ptr<X509> certificate_;
    std::shared_ptr<const Bytes> der_;
};

}  // namespace amberglade

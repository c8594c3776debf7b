#pragma once

#include "amberglade/core/Bytes.h"

#include <memory>
#include <optional>
#include <string>

namespace amberglade::identity {

// A parsed X.509 certificate with the DER bytes it came from. Copies share one certificate.
class Certificate {
public:
    // Nothing unless the bytes are exactly one DER certificate.
    static std::optional<Certificate> fromDer(ByteView der);

    const Bytes& der() const { return *der_; }
    std::string pem() const;

    // The parsed certificate as the crypto library holds it; only the library's own sources see
    // inside, so no caller depends on which crypto library that is.
    struct Native;
    const Native& native() const { return *native_; }

private:
    Certificate(std::shared_ptr<const Native> native, std::shared_ptr<const Bytes> der)
        : native_(std::move(native)), der_(std::move(der)) {}

    std::shared_ptr<const Native> native_;
    std::shared_ptr<const Bytes> der_;
};

}  // namespace amberglade::identity

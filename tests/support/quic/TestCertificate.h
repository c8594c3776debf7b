#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/transport/quic/Options.h"

#include <string>

namespace amberglade::testing {

// A P-256 key with a self-signed certificate that carries no extensions, like the devices' own.
struct TestIdentity {
    transport::quic::TlsCredentials credentials;
    Bytes certificateDer;
};

TestIdentity makeTestIdentity(const std::string& commonName);

}  // namespace amberglade::testing

#pragma once

#include "amberglade/identity/Certificate.h"
#include "amberglade/identity/P256PrivateKey.h"
#include "keys/OpenSsl.h"

namespace amberglade::identity {

// What the public key and certificate types hold, kept here so their headers name no OpenSSL type.

struct P256PrivateKey::Native {
    openssl::Key key;
};

struct Certificate::Native {
    openssl::Certificate x509;
};

}  // namespace amberglade::identity

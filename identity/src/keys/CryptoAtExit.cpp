/*
 * Initialises OpenSSL without its exit handler, so code that runs during process exit can still
 * use it.
 */
#include "amberglade/identity/CryptoAtExit.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace amberglade::identity {

void keepCryptoUntilExit() {
    // Must run before anything else initialises OpenSSL, since a handler already registered stays.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        throw std::runtime_error("OpenSSL could not initialise");
    }
}

}  // namespace amberglade::identity

#include "Random.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>

namespace amberglade::transport::quic::detail {

void fillRandom(std::uint8_t* bytes, std::size_t length) {
    // A connection without unpredictable ids is open to injection; there is no safe way on.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, bytes, length) != 0) std::abort();
}

}  // namespace amberglade::transport::quic::detail

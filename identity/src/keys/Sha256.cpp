/*
 * Hashes a byte view in one call to OpenSSL's SHA-256, giving 32 bytes.
 */
#include "keys/Sha256.h"

#include <openssl/sha.h>

namespace amberglade::identity {

Bytes sha256(ByteView bytes) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

}  // namespace amberglade::identity

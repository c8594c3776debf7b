#include "amberglade/core/Bytes.h"

#include <string.h>

namespace amberglade {

void wipe(Bytes& secret) noexcept {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void wipe(std::string& secret) noexcept {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace amberglade

#pragma once

#include "amberglade/identity/OpenSslHandles.h"

#include <openssl/err.h>

#include <string>

namespace amberglade::identity::openssl {

// The oldest queued OpenSSL error as text, or "unknown" when there is none; clears the queue so
// a later failure does not report this one.
std::string takeError();

// The text collected in a memory BIO.
std::string contents(BIO* bio);

}  // namespace amberglade::identity::openssl

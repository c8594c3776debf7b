#pragma once

namespace amberglade::identity {

// Keeps OpenSSL's state until the process is gone instead of freeing it in an exit handler. The
// shared runtime's threads run until then, and one of them may still be verifying a message (a
// relay's answer to the release sent while the host quits) when the exit handlers run. Call it
// first in main, before anything else uses OpenSSL: only the first initialisation decides.
// Throws std::runtime_error when OpenSSL cannot initialise.
void keepCryptoUntilExit();

}  // namespace amberglade::identity

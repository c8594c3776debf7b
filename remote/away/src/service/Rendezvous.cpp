/*
 * Supplies the settings of the rendezvous service that the build names, and turns them into
 * endpoint URLs and registration bytes. The settings are created on first use and shared for the
 * rest of the process. url() makes the endpoint of one Mac, and mailboxURL() takes that result and
 * swaps the scheme for a WebSocket one.
 */
#include "amberglade/away/Rendezvous.h"

#include "amberglade/core/Base64.h"
#include "amberglade/core/Log.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

// The deployment's settings come from the build (AMBERGLADE_RENDEZVOUS_URL, AMBERGLADE_STUN_HOST).
#if !defined(AMBERGLADE_RENDEZVOUS_URL) || !defined(AMBERGLADE_STUN_HOST)
#error "The build must define AMBERGLADE_RENDEZVOUS_URL and AMBERGLADE_STUN_HOST"
#endif

namespace amberglade::away {

const Rendezvous::Server& Rendezvous::publicStun() {
    static const Server server{AMBERGLADE_STUN_HOST, stunPort};
    return server;
}

const std::optional<Rendezvous>& Rendezvous::production() {
    static const std::optional<Rendezvous> settings = []() -> std::optional<Rendezvous> {
        // An empty setting means no production service, so callers must handle nullopt. One that
        // is set but malformed ends the process at first use.
        if (std::string_view(AMBERGLADE_RENDEZVOUS_URL).empty()) return std::nullopt;
        const auto url = Url::parse(AMBERGLADE_RENDEZVOUS_URL);
        if (!url) {
            Log::connection().error("The built-in rendezvous URL {} does not parse", AMBERGLADE_RENDEZVOUS_URL);
            std::abort();
        }
        return Rendezvous{*url, publicStun(), false};
    }();
    return settings;
}

Url Rendezvous::url(const std::string& macID, const std::optional<std::string>& suffix) const {
    Url endpoint = service;
    // Service paths "/base" and "/base/" both lead to "/base/v1/macs/" plus the ID, and an empty
    // path to "/v1/macs/" plus the ID.
    if (!endpoint.path.ends_with('/')) endpoint.path += '/';
    endpoint.path += "v1/macs/" + macID;
    if (suffix) endpoint.path += "/" + *suffix;
    return endpoint;
}

Url Rendezvous::mailboxURL(const std::string& macID) const {
    Url endpoint = url(macID);
    // Only a plain "http" service gets "ws"; an empty or unknown scheme falls to the encrypted
    // one.
    endpoint.scheme = service.scheme == "http" ? "ws" : "wss";
    return endpoint;
}

Bytes Rendezvous::registrationMessage(const std::string& macID, ByteView nonce) {
    // Sized exactly beforehand, since std::copy writes through the iterator and can't grow the
    // buffer; the 1 is the newline between ID and nonce.
    Bytes message(registrationLabel.size() + macID.size() + 1 + nonce.size());
    auto end = std::copy(registrationLabel.begin(), registrationLabel.end(), message.begin());
    end = std::copy(macID.begin(), macID.end(), end);
    *end++ = '\n';
    std::copy(nonce.begin(), nonce.end(), end);
    return message;
}

std::string macID(ByteView keyHash) { return Base64Url::encode(keyHash, false); }

}  // namespace amberglade::away

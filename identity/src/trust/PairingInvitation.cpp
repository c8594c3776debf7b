/*
 * Builds, writes and reads the pairing URL that carries a host's id, name, key hash and a random
 * secret. make() draws the secret, url() writes the fields out, and parse() reads them back,
 * returning nothing unless each field is present and has the right form. Binary fields leave
 * through Base64Url but come back through a more lenient decoder.
 */
#include "amberglade/identity/PairingInvitation.h"

#include "amberglade/core/Base64.h"
#include "trust/UrlComponents.h"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace amberglade::identity {
namespace {

constexpr std::size_t secretSize = 32;
constexpr std::size_t keyHashSize = 32;

// Base64url without padding, and also the standard alphabet with or without padding, as scanners
// and older writers may hand either.
std::optional<Bytes> decodeBinary(std::string text) {
    // Maps the URL-safe characters onto the standard alphabet, so one decoder serves both. Padding
    // is then restored: the 43 characters of an unpadded 32-byte value get one "=" to reach 44.
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    while (text.size() % 4 != 0) text += '=';
    return Base64::decode(text);
}

// Also refuses a value that decodes but has another length, so a parsed hash or secret is exactly
// 32 bytes.
std::optional<Bytes> decodeExactly(const std::string& text, std::size_t size) {
    auto bytes = decodeBinary(text);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

}  // namespace

PairingInvitation::PairingInvitation(Uuid host, std::string name, Bytes keyHash, Bytes pairingSecret)
    : hostID(host), hostName(std::move(name)), hostKeyHash(std::move(keyHash)), secret(std::move(pairingSecret)) {}

PairingInvitation PairingInvitation::make(Uuid hostID, std::string hostName, Bytes hostKeyHash) {
    Bytes secret(secretSize);
    // Only a result of 1 means success; going on after another result could hand out a secret that
    // still holds its initial zeros.
    if (RAND_priv_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
        throw std::runtime_error("The secure random generator failed");
    return PairingInvitation(hostID, std::move(hostName), std::move(hostKeyHash), std::move(secret));
}

std::string PairingInvitation::url() const {
    // The name is free text, so it is percent-encoded; a raw "&" in it would end the item early.
    return "amberglade://pair?v=1&h=" + hostID.string() + "&n=" + percentEncoded(hostName) +
           "&k=" + Base64Url::encode(hostKeyHash) + "&s=" + Base64Url::encode(secret);
}

std::optional<PairingInvitation> PairingInvitation::parse(std::string_view url) {
    const auto components = UrlComponents::split(url);
    if (!components || components->scheme != "amberglade" || components->host != "pair") return std::nullopt;

    // The first value of a name wins; names without a value do not count.
    std::map<std::string, std::string> values;
    for (auto& [name, value] : components->queryItems()) {
        if (value) values.try_emplace(std::move(name), std::move(*value));
    }
    // Null marks a missing name. The pointers reach into the map, which is not changed from here
    // on.
    const auto valueOf = [&](const char* name) -> const std::string* {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : &found->second;
    };

    const auto* version = valueOf("v");
    const auto* host = valueOf("h");
    const auto* name = valueOf("n");
    const auto* keyHash = valueOf("k");
    const auto* secretText = valueOf("s");
    if (!version || *version != "1" || !host || !name || name->empty() || !keyHash || !secretText) return std::nullopt;
    const auto hostID = Uuid::parse(*host);
    if (!hostID) return std::nullopt;
    auto hostKeyHash = decodeExactly(*keyHash, keyHashSize);
    auto secret = decodeExactly(*secretText, secretSize);
    if (!hostKeyHash || !secret) return std::nullopt;
    return PairingInvitation(*hostID, *name, std::move(*hostKeyHash), std::move(*secret));
}

}  // namespace amberglade::identity

// The Viewer's exchanges with the rendezvous service: the host's key, checked against the key hash
// stored at pairing, and the sealed offer with its sealed answer.
#include "amberglade/away/AwayDialer.h"

#include "viewer/ServiceRequest.h"

#include "amberglade/away/AwayEnvelope.h"
#include "amberglade/connectivity/Digests.h"
#include "amberglade/core/Base64.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

namespace amberglade::away {
namespace {

// Keys already fetched and checked, for the life of the process. Only ever added to: a host's key
// never changes under its key hash.
struct KeyCache {
    std::mutex mutex;
    std::map<std::string, Bytes> keys;
};

KeyCache& keyCache() {
    static KeyCache cache;
    return cache;
}

std::string toBase64Url(ByteView bytes) { return Base64Url::encode(bytes, false); }

// The service's base64url back to bytes the way the platform's own decoder reads it: the URL alphabet
// mapped back, padding filled up, then strict standard Base64. So standard Base64, padded or not,
// reads as well.
std::optional<Bytes> fromBase64Url(std::string text) {
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    text.append((4 - text.size() % 4) % 4, '=');
    return Base64::decode(text);
}

// A string member of a JSON object body, decoded from base64url; none when any part is missing.
std::optional<Bytes> base64UrlMember(const std::string& body, const char* name) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto member = json.find(name);
    if (member == json.end() || !member->is_string()) return std::nullopt;
    return fromBase64Url(member->get<std::string>());
}

std::optional<Bytes> cachedKey(const std::string& macID) {
    auto& cache = keyCache();
    const std::lock_guard lock(cache.mutex);
    const auto found = cache.keys.find(macID);
    if (found == cache.keys.end()) return std::nullopt;
    return found->second;
}

void cacheKey(const std::string& macID, const Bytes& key) {
    auto& cache = keyCache();
    const std::lock_guard lock(cache.mutex);
    cache.keys.insert_or_assign(macID, key);
}

// A key that a 200 carried, when it is a usable key whose hash is the one stored at pairing.
std::optional<Bytes> checkedKey(const std::string& body, const Bytes& macKeyHash) {
    auto key = base64UrlMember(body, "publicKey");
    if (!key || connectivity::sha256(*key) != macKeyHash) return std::nullopt;
    if (!AwayEnvelope::isValidPublicKey(*key)) return std::nullopt;
    return key;
}

// The host's answer that a 200 carried, when it opens and replies to this offer.
std::optional<AwayAnswer> openedAnswer(const std::string& body, const AwayOffer& offer, const Bytes& macKey,
                                       const identity::DeviceIdentity& identity) {
    const auto sealed = base64UrlMember(body, "payload");
    if (!sealed) return std::nullopt;
    try {
        auto answer = AwayEnvelope::openAnswer(*sealed, macKey, identity.privateKey(), AwayEnvelope::answerInfo);
        if (!answer.isReply(offer)) return std::nullopt;
        return answer;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

Awaitable<Bytes> AwayDialer::fetchKey(std::string macID, Bytes macKeyHash, Rendezvous rendezvous,
                                      AwayDialerOptions options) {
    if (auto cached = cachedKey(macID)) co_return std::move(*cached);

    ServiceRequest request;
    request.url = rendezvous.url(macID, std::string("key"));
    auto sending = sendToService(std::move(request), {requestDeadline, mostBodyBytes}, std::move(options));
    const ServiceResponse response = co_await std::move(sending);
    switch (response.status) {
    case 200: break;
    case 404: throw DialError(DialError::Case::macOffline);
    case 429: throw DialError(DialError::Case::tooManyAttempts);
    default: throw DialError(DialError::Case::serviceUnreachable);
    }
    auto key = checkedKey(response.body, macKeyHash);
    if (!key) throw DialError(DialError::Case::wrongKey);
    cacheKey(macID, *key);
    co_return std::move(*key);
}

Awaitable<AwayAnswer> AwayDialer::post(AwayOffer offer, std::string macID, Bytes macKey,
                                       identity::DeviceIdentity identity, Rendezvous rendezvous,
                                       AwayDialerOptions options) {
    const Bytes sealed = AwayEnvelope::seal(offer, macKey, identity.privateKey(), AwayEnvelope::offerInfo);
    nlohmann::json body;
    body["sender"] = toBase64Url(identity.privateKey().publicKeyX963());
    body["payload"] = toBase64Url(sealed);

    ServiceRequest request;
    request.method = ServiceRequest::Method::post;
    request.url = rendezvous.url(macID, std::string("offers"));
    request.contentType = "application/json";
    request.body = body.dump();
    auto sending = sendToService(std::move(request), {requestDeadline, mostBodyBytes}, std::move(options));
    const ServiceResponse response = co_await std::move(sending);
    switch (response.status) {
    case 200: break;
    case 403: throw DialError(DialError::Case::declined);
    case 404: throw DialError(DialError::Case::macOffline);
    case 429: throw DialError(DialError::Case::tooManyAttempts);
    case 503:
    case 504: throw DialError(DialError::Case::noAnswer);
    default: throw DialError(DialError::Case::serviceUnreachable);
    }
    auto answer = openedAnswer(response.body, offer, macKey, identity);
    if (!answer) throw DialError(DialError::Case::noAnswer);
    co_return std::move(*answer);
}

}  // namespace amberglade::away

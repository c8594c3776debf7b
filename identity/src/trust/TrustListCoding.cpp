/*
 * Converts the list of trusted peers to JSON text and back. Encoding throws on values that JSON
 * cannot carry. Decoding is all or nothing: one bad element fails the whole list, so a caller
 * cannot mistake a damaged list for a shorter one.
 */
#include "trust/TrustListCoding.h"

#include "amberglade/core/Base64.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace amberglade::identity {
namespace {

using Json = nlohmann::json;

std::optional<TrustStore::Peer> decodePeer(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto keyHash = element.find("keyHash");
    const auto name = element.find("name");
    const auto pairedAt = element.find("pairedAt");
    // Types are checked before the values are taken, because nlohmann/json throws on a mismatch
    // while this decoder reports failure by returning nothing. is_number() accepts integers too,
    // so 700 is read as 700.0.
    if (keyHash == element.end() || !keyHash->is_string() || name == element.end() || !name->is_string() ||
        pairedAt == element.end() || !pairedAt->is_number())
        return std::nullopt;

    TrustStore::Peer peer;
    auto hash = Base64::decode(keyHash->get_ref<const std::string&>());
    if (!hash) return std::nullopt;
    peer.keyHash = std::move(*hash);
    peer.name = name->get<std::string>();
    peer.pairedAt = Date{pairedAt->get<double>()};
    if (const auto hostID = element.find("hostID"); hostID != element.end() && !hostID->is_null()) {
        if (!hostID->is_string()) return std::nullopt;
        // Text that does not parse fails the element instead of leaving the id empty, which would
        // look like a peer stored without a host.
        peer.hostID = Uuid::parse(hostID->get_ref<const std::string&>());
        if (!peer.hostID) return std::nullopt;
    }
    return peer;
}

}  // namespace

std::string encodeTrustList(const std::vector<TrustStore::Peer>& peers) {
    Json list = Json::array();
    for (const auto& peer : peers) {
        // JSON has no infinities or NaN; written as null, they would make the list unreadable.
        if (!std::isfinite(peer.pairedAt.secondsSinceReferenceDate))
            throw TrustStore::StoreError(TrustStore::StoreError::Kind::encoding, 0, "a pairing date is not finite");
        // nlohmann/json makes this an object because each inner list is a pair that starts with a
        // string.
        Json element = {{"keyHash", Base64::encode(peer.keyHash)},
                        {"name", peer.name},
                        {"pairedAt", peer.pairedAt.secondsSinceReferenceDate}};
        if (peer.hostID) element["hostID"] = peer.hostID->string();
        list.push_back(std::move(element));
    }
    try {
        // Invalid UTF-8 shows up only here, as dump() is strict by default and throws. The name is
        // the one free text in an element.
        return list.dump();
    } catch (const Json::exception&) {
        throw TrustStore::StoreError(TrustStore::StoreError::Kind::encoding, 0, "a device name is not UTF-8 text");
    }
}

std::optional<std::vector<TrustStore::Peer>> decodeTrustList(ByteView data) {
    // The final false turns exceptions off: broken or empty text gives a discarded value, tested
    // next.
    const Json document = Json::parse(data.begin(), data.end(), nullptr, false);
    if (document.is_discarded() || !document.is_array()) return std::nullopt;
    std::vector<TrustStore::Peer> peers;
    for (const auto& element : document) {
        auto peer = decodePeer(element);
        if (!peer) return std::nullopt;
        peers.push_back(std::move(*peer));
    }
    return peers;
}

}  // namespace amberglade::identity

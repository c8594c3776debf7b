#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/Uuid.h"
#include "amberglade/identity/Date.h"
#include "amberglade/identity/Keychain.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace amberglade::identity {

// The devices this one has paired with, kept as one JSON list in one keychain item and mirrored in
// memory. Changes are written first and take effect in memory only once written. While the stored
// list cannot be read or decoded, nobody is trusted and changes are refused, so a pairing can never
// overwrite the devices already stored; every call tries the read again first.
// Safe to use from any thread.
class TrustStore {
public:
    struct Peer {
        Bytes keyHash;
        std::string name;
        std::optional<Uuid> hostID;  // set only by a Viewer, for the hosts it pairs with
        Date pairedAt;

        bool operator==(const Peer&) const = default;
    };

    struct StoreError : std::exception {
        enum class Kind {
            keychain,     // the item could not be read or written; `status` is the errno
            undecodable,  // the stored list is not a list of peers; it is kept as it is
            encoding,     // the list cannot be written as JSON (a name that is not UTF-8)
        };
        StoreError(Kind kind, std::int32_t status, std::string detail);
        const char* what() const noexcept override { return description.c_str(); }

        Kind kind;
        std::int32_t status;
        std::string description;
    };

    // Where the list lives: a keychain item, or memory only.
    class Storage {
    public:
        static Storage memory() { return Storage(); }
        static Storage keychain(std::string service, KeychainKind kind) {
            return Storage(std::move(service), Keychain(kind));
        }
        // A keychain somewhere else than the user's.
        static Storage keychain(std::string service, Keychain keychain) {
            return Storage(std::move(service), std::move(keychain));
        }

    private:
        friend class TrustStore;
        Storage() = default;
        Storage(std::string service, Keychain keychain)
            : service_(std::move(service)), keychain_(std::move(keychain)) {}

        std::string service_;
        std::optional<Keychain> keychain_;
    };

    // The keychain item's account.
    static constexpr std::string_view account = "trusted-peers";

    // Never fails: a list that cannot be read leaves the store refusing changes until it can.
    explicit TrustStore(Storage storage);
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    std::vector<Peer> all();
    std::optional<Peer> peer(ByteView keyHash);
    // Peers without a host id never match.
    std::optional<Peer> peer(const Uuid& hostID);

    // Replaces any entry with the same key hash (or, when the peer has one, the same host id) and
    // puts the peer last. Throws StoreError; the list is then unchanged. A list too large for the
    // keychain to read back is never written: it fails as a keychain error with EFBIG.
    void add(const Peer& peer);
    // Writes the list even when no entry had that key hash. Throws StoreError; the list is then
    // unchanged.
    void remove(ByteView keyHash);

private:
    // Reads the stored list into memory, or records why it cannot.
    void load();
    // Reads again after a failed read; throws that failure when it persists.
    void requireLoaded();
    void save(const std::vector<Peer>& peers) const;

    const Storage storage_;
    std::mutex mutex_;
    std::vector<Peer> peers_;
    std::optional<StoreError> loadError_;
};

}  // namespace amberglade::identity

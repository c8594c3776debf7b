/*
 * Keeps the paired peers in memory and, when there is a keychain, writes each change through to
 * it. Lookups and changes take the mutex and, if the last read failed, first try to load again.
 * While the load error stands, lookups find nobody and changes throw. A change is made on a copy
 * and saved before it replaces the list in memory, so a failed save leaves that list as it was.
 */
#include "amberglade/identity/TrustStore.h"

#include "amberglade/core/Log.h"
#include "trust/TrustListCoding.h"

#include <algorithm>

namespace amberglade::identity {

TrustStore::StoreError::StoreError(Kind failure, std::int32_t libraryStatus, std::string detail)
    : kind(failure), status(libraryStatus), description("Trusted devices: " + std::move(detail)) {}

TrustStore::TrustStore(Storage storage) : storage_(std::move(storage)) {
    std::lock_guard lock(mutex_);
    load();
}

// Needs the mutex held. The list in memory is replaced only on success; a failure just records the
// error, which makes later calls retry. Without a keychain the list lives in memory alone.
void TrustStore::load() {
    if (!storage_.keychain_) return;
    const bool wasFailing = loadError_.has_value();
    try {
        const auto data = storage_.keychain_->read(storage_.service_, account);
        // Nothing stored counts as an empty list, not as an error, unlike data that does not
        // decode.
        auto decoded = data ? decodeTrustList(*data) : std::vector<Peer>{};
        if (!decoded) {
            loadError_ = StoreError(StoreError::Kind::undecodable, 0, "the stored list cannot be decoded");
        } else {
            peers_ = std::move(*decoded);
            loadError_.reset();
        }
    } catch (const Keychain::KeychainError& error) {
        loadError_ = StoreError(StoreError::Kind::keychain, error.status, error.what());
    }
    // Logs only when the state changes: three failed loads in a row give one error line, not
    // three.
    if (loadError_ && !wasFailing) {
        Log::security().error("{}; nobody is trusted until it can be read", loadError_->what());
    } else if (!loadError_ && wasFailing) {
        Log::security().log("Trusted devices could be read again");
    }
}

// Throws where lookups return nothing, since saving a change based on an unread list would
// overwrite the stored peers.
void TrustStore::requireLoaded() {
    if (loadError_) load();
    if (loadError_) throw *loadError_;
}

std::vector<TrustStore::Peer> TrustStore::all() {
    std::lock_guard lock(mutex_);
    if (loadError_) load();
    return loadError_ ? std::vector<Peer>{} : peers_;
}

std::optional<TrustStore::Peer> TrustStore::peer(ByteView keyHash) {
    std::lock_guard lock(mutex_);
    if (loadError_) load();
    if (loadError_) return std::nullopt;
    const auto found = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& peer) {
        return std::equal(peer.keyHash.begin(), peer.keyHash.end(), keyHash.begin(), keyHash.end());
    });
    return found == peers_.end() ? std::nullopt : std::optional<Peer>(*found);
}

std::optional<TrustStore::Peer> TrustStore::peer(const Uuid& hostID) {
    std::lock_guard lock(mutex_);
    if (loadError_) load();
    if (loadError_) return std::nullopt;
    // A peer without a host id is skipped, because an empty optional does not equal a Uuid.
    const auto found =
        std::find_if(peers_.begin(), peers_.end(), [&](const Peer& peer) { return peer.hostID == hostID; });
    return found == peers_.end() ? std::nullopt : std::optional<Peer>(*found);
}

void TrustStore::add(const Peer& peer) {
    std::lock_guard lock(mutex_);
    requireLoaded();
    auto updated = peers_;
    // Drops the entry with the same key and also one for the same host under another key, so a
    // host paired again with a new key keeps one entry. The test for a present id matters: two
    // absent ids compare equal, and peers without a host would remove each other.
    std::erase_if(updated, [&](const Peer& stored) {
        return stored.keyHash == peer.keyHash || (peer.hostID && stored.hostID == peer.hostID);
    });
    updated.push_back(peer);
    save(updated);
    peers_ = std::move(updated);
}

void TrustStore::remove(ByteView keyHash) {
    std::lock_guard lock(mutex_);
    requireLoaded();
    auto updated = peers_;
    std::erase_if(updated, [&](const Peer& stored) {
        return std::equal(stored.keyHash.begin(), stored.keyHash.end(), keyHash.begin(), keyHash.end());
    });
    save(updated);
    peers_ = std::move(updated);
}

void TrustStore::save(const std::vector<Peer>& peers) const {
    if (!storage_.keychain_) return;
    // Encoded outside the try because its errors are already StoreErrors and can pass through as
    // they are.
    const std::string json = encodeTrustList(peers);
    try {
        storage_.keychain_->write(storage_.service_, account, bytesOf(json));
    } catch (const Keychain::KeychainError& error) {
        throw StoreError(StoreError::Kind::keychain, error.status, error.what());
    }
}

}  // namespace amberglade::identity

/*
 * Loads the device key kept under a service name, or creates and stores one on first use, then
 * builds the DeviceIdentity from it. Keychain failures are rethrown as StoreError with the same
 * status, while errors from importing the key or building the identity pass through unchanged.
 */
#include "amberglade/identity/IdentityStore.h"

#include <optional>

namespace amberglade::identity::IdentityStore {
namespace {

// Keeps a secret buffer wiped whichever way the scope is left.
struct WipedOnExit {
    Bytes& bytes;
    ~WipedOnExit() { wipe(bytes); }
};

std::optional<Bytes> readKey(const Keychain& keychain, std::string_view service) {
    try {
        return keychain.read(service, account);
    } catch (const Keychain::KeychainError& error) {
        throw StoreError(StoreError::Kind::keychain, error.status, error.what());
    }
}

void saveKey(ByteView key, const Keychain& keychain, std::string_view service) {
    try {
        keychain.add(service, account, key);
    } catch (const Keychain::KeychainError& error) {
        throw StoreError(StoreError::Kind::keychain, error.status, error.what());
    }
}

P256PrivateKey storedOrNewKey(const Keychain& keychain, std::string_view service) {
    if (auto stored = readKey(keychain, service)) {
        // Declared after the buffer it refers to, so it wipes before the buffer is freed, even
        // when the import throws.
        WipedOnExit wiped{*stored};
        return P256PrivateKey::fromRawRepresentation(*stored);
    }
    auto key = P256PrivateKey::generateCompactRepresentable();
    Bytes raw = key.rawRepresentation();
    WipedOnExit wiped{raw};
    // Saving comes before returning, so a key that could not be stored is not used. add refuses to
    // replace, so if another process stored a key since the read, this throws instead of
    // overwriting it.
    saveKey(raw, keychain, service);
    return key;
}

}  // namespace

StoreError::StoreError(Kind failure, std::int32_t libraryStatus, std::string detail)
    : kind(failure), status(libraryStatus), description("Identity keychain item failed: " + std::move(detail)) {}

DeviceIdentity loadOrCreate(std::string_view service, std::string_view commonName, KeychainKind kind) {
    return loadOrCreate(service, commonName, Keychain(kind));
}

DeviceIdentity loadOrCreate(std::string_view service, std::string_view commonName, const Keychain& keychain) {
    return DeviceIdentity(storedOrNewKey(keychain, service), commonName);
}

}  // namespace amberglade::identity::IdentityStore

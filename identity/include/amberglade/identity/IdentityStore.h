#pragma once

#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/identity/Keychain.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace amberglade::identity::IdentityStore {

// The keychain item holding the device's 32-byte private scalar.
inline constexpr std::string_view account = "identity-key";

struct StoreError : std::exception {
    enum class Kind { keychain };
    StoreError(Kind kind, std::int32_t status, std::string detail);
    const char* what() const noexcept override { return description.c_str(); }

    Kind kind;
    std::int32_t status;  // the keychain's errno
    std::string description;
};

// The device identity from the key kept in the keychain under `service`, or from a new key that is
// saved there first. Never replaces a stored key: an unreadable or invalid item is an error, so
// the device never changes its key hash by accident. Throws StoreError,
// P256PrivateKey::KeyError (stored bytes that are no key) or DeviceIdentity::IdentityError.
DeviceIdentity loadOrCreate(std::string_view service, std::string_view commonName, KeychainKind kind);
DeviceIdentity loadOrCreate(std::string_view service, std::string_view commonName, const Keychain& keychain);

}  // namespace amberglade::identity::IdentityStore

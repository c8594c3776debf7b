/*
 * Covers how the device key is loaded from a keychain, or made and saved on the first start, and
 * what happens when either fails. The fixture gives a test its own keychain in a temporary folder,
 * with a switch that makes a chosen step fail. The tests look at the key file directly as well as
 * through the store, because a lost or replaced key would change the device's identity. The last
 * test picks the keychain by kind, through the environment, instead of using the fixture's.
 */
#include "amberglade/identity/IdentityStore.h"

#include "IdentityTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace amberglade {

using namespace amberglade::identity;

namespace {

using testing::FaultSwitch;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::writeFile;

constexpr const char* service = "com.brel.amberglade.host.identity";

// The order of the members matters: the keychain is built from the folder and from a hook that
// points at the fault switch, so both must exist before it and be destroyed after it.
class IdentityStoreTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    FaultSwitch faults;
    Keychain keychain{folder.path(), faults.hook()};
    std::filesystem::path item = folder / service / "identity-key";
};

TEST_F(IdentityStoreTest, FirstStartSavesANewKeyAndLaterStartsReuseIt) {
    const auto first = IdentityStore::loadOrCreate(service, "Amberglade Host", keychain);
    const Bytes stored = readFile(item);
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(first.privateKey().rawRepresentation(), stored);
    // Rebuilding the identity from the file alone gives the same hash, so the 32 stored bytes are
    // all that needs to survive a restart. The certificate name plays no part in the hash.
    EXPECT_EQ(first.publicKeyHash(),
              DeviceIdentity(P256PrivateKey::fromRawRepresentation(stored), "x").publicKeyHash());

    const auto second = IdentityStore::loadOrCreate(service, "Amberglade Host", keychain);
    EXPECT_EQ(second.publicKeyHash(), first.publicKeyHash());
    // Same key, same certificate up to the signature: the serial, names and key all match.
    const Bytes& a = first.certificate().der();
    const Bytes& b = second.certificate().der();
    // The first 4 bytes are the outer header, whose length varies with the signature size, so they
    // are skipped. The next 217 are the whole TBS: a 3-byte header and 214 bytes of content.
    EXPECT_TRUE(std::equal(a.begin() + 4, a.begin() + 4 + 217, b.begin() + 4));
    EXPECT_EQ(readFile(item), stored);
}

TEST_F(IdentityStoreTest, StoredBytesThatAreNoKeyFailAndStayAsTheyAre) {
    std::filesystem::create_directories(folder / service);
    // The folder and file get the private modes the keychain insists on. Otherwise the load would
    // be refused for its permissions before the key bytes were looked at.
    std::filesystem::permissions(folder / service, std::filesystem::perms(0700));
    const Bytes shortKey(31, 0x42);
    writeFile(item, shortKey);
    std::filesystem::permissions(item, std::filesystem::perms(0600));

    try {
        IdentityStore::loadOrCreate(service, "Amberglade Host", keychain);
        ADD_FAILURE() << "an identity came from 31 bytes";
    } catch (const P256PrivateKey::KeyError& error) {
        EXPECT_EQ(error.kind, P256PrivateKey::KeyError::Kind::incorrectKeySize);
    }
    // The unusable bytes must survive: replacing them with a new key would hide the damage and
    // silently change the identity.
    EXPECT_EQ(readFile(item), shortKey);
}

TEST_F(IdentityStoreTest, KeychainFailuresAreThrownAndNoKeyIsMade) {
    keychain.write(service, "neighbour", bytesOf("x"));  // so reads get as far as the item itself
    // The first step breaks the lookup of the key, the second the saving of a freshly made one. In
    // both cases the errno must come through in the error's status, and no identity may be
    // returned that a later start could not load again.
    for (const auto step : {Keychain::Step::openItem, Keychain::Step::replaceItem}) {
        faults.arm(step, EACCES);
        try {
            IdentityStore::loadOrCreate(service, "Amberglade Host", keychain);
            ADD_FAILURE() << "an identity despite a failing step " << static_cast<int>(step);
        } catch (const IdentityStore::StoreError& error) {
            EXPECT_EQ(error.kind, IdentityStore::StoreError::Kind::keychain);
            EXPECT_EQ(error.status, EACCES);
        }
        faults.disarm();
        EXPECT_FALSE(std::filesystem::exists(item));
    }
}

TEST_F(IdentityStoreTest, ReadFailureNeverReplacesAStoredKey) {
    const auto original = IdentityStore::loadOrCreate(service, "Amberglade Host", keychain);
    // Treating a failed read as a missing item would create a new key over the stored one. The
    // reload after the loop shows that the original is still there.
    for (const auto step : {Keychain::Step::openItem, Keychain::Step::readItem}) {
        faults.arm(step, EIO);
        EXPECT_THROW(IdentityStore::loadOrCreate(service, "Amberglade Host", keychain), IdentityStore::StoreError);
    }
    faults.disarm();
    EXPECT_EQ(IdentityStore::loadOrCreate(service, "Amberglade Host", keychain).publicKeyHash(),
              original.publicKeyHash());
}

TEST_F(IdentityStoreTest, EachKindKeepsItsOwnKey) {
    // Both kinds find their root through this variable, so it has to stay set for the whole test.
    ScopedEnvironment root("AMBERGLADE_KEYCHAIN_DIR", folder.path().string());
    const auto dataProtection = IdentityStore::loadOrCreate(service, "Amberglade Host", KeychainKind::dataProtection);
    const auto login = IdentityStore::loadOrCreate(service, "Amberglade Host", KeychainKind::login);
    EXPECT_NE(dataProtection.publicKeyHash(), login.publicKeyHash());
    // The dataProtection kind uses the folder itself as its root, which is why its key lies at the
    // fixture's path, while the login kind keeps its own below .login.
    EXPECT_TRUE(std::filesystem::exists(item));
    EXPECT_EQ(IdentityStore::loadOrCreate(service, "Amberglade Host", KeychainKind::login).publicKeyHash(),
              login.publicKeyHash());
}

}  // namespace
}  // namespace amberglade

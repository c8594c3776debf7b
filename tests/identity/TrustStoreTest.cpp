#include "amberglade/identity/TrustStore.h"

#include "IdentityTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace amberglade {

using namespace amberglade::identity;

namespace {

using testing::FaultSwitch;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using Peer = TrustStore::Peer;
using StoreError = TrustStore::StoreError;

constexpr const char* service = "com.brel.amberglade.host.trust";

Peer peer(std::uint8_t tag, std::string name, std::optional<Uuid> hostID = std::nullopt,
          double pairedAt = 789012345.25) {
    return Peer{Bytes(32, tag), std::move(name), hostID, Date{pairedAt}};
}

const Uuid macA = *Uuid::parse("00000000-0000-4000-8000-00000000000A");
const Uuid macB = *Uuid::parse("00000000-0000-4000-8000-00000000000B");

class TrustStoreTest : public ::testing::Test {
protected:
    TrustStore::Storage storage() { return TrustStore::Storage::keychain(service, keychain); }
    std::string storedText() { return stringOf(readFile(item)); }
    void store(const std::string& text) { keychain.write(service, "trusted-peers", bytesOf(text)); }

    // The store refuses a change with the given kind of error and keeps the item as it was.
    void expectRefused(TrustStore& trust, StoreError::Kind kind) {
        const Bytes before = readFile(item);
        try {
            trust.add(peer(9, "Intruder"));
            ADD_FAILURE() << "add succeeded";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.kind, kind);
        }
        EXPECT_THROW(trust.remove(Bytes(32, 1)), StoreError);
        EXPECT_EQ(readFile(item), before);
    }

    TemporaryFolder folder;
    FaultSwitch faults;
    Keychain keychain{folder.path(), faults.hook()};
    std::filesystem::path item = folder / service / "trusted-peers";
};

TEST_F(TrustStoreTest, AddRemoveAndReload) {
    {
        TrustStore trust(storage());
        EXPECT_TRUE(trust.all().empty());
        trust.add(peer(1, "iPhone"));
        trust.add(peer(2, "iPad", std::nullopt, 1.5));
        trust.add(peer(3, "iPhone 2"));
        trust.remove(Bytes(32, 2));
    }
    TrustStore reloaded(storage());
    EXPECT_EQ(reloaded.all(), (std::vector<Peer>{peer(1, "iPhone"), peer(3, "iPhone 2")}));
    EXPECT_EQ(reloaded.peer(Bytes(32, 3)), peer(3, "iPhone 2"));
    EXPECT_FALSE(reloaded.peer(Bytes(32, 2)));
    EXPECT_FALSE(reloaded.peer(Bytes(31, 3)));
}

TEST_F(TrustStoreTest, StoredJsonForm) {
    TrustStore trust(storage());
    trust.add(peer(0xFB, "Mac\"Studio\"", macA, 789012345.125));
    trust.add(peer(0x01, "iPhone"));
    const auto document = nlohmann::json::parse(storedText());
    ASSERT_TRUE(document.is_array());
    ASSERT_EQ(document.size(), 2u);
    EXPECT_EQ(document[0]["keyHash"], "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=");
    EXPECT_EQ(document[0]["name"], "Mac\"Studio\"");
    EXPECT_EQ(document[0]["hostID"], "00000000-0000-4000-8000-00000000000A");
    EXPECT_EQ(document[0]["pairedAt"].get<double>(), 789012345.125);
    EXPECT_FALSE(document[1].contains("hostID"));
    EXPECT_EQ(storedText().find_first_of(" \n"), std::string::npos) << "not compact";
}

TEST_F(TrustStoreTest, ReAddingMovesThePeerToTheEnd) {
    TrustStore trust(storage());
    trust.add(peer(1, "old name", std::nullopt, 1));
    trust.add(peer(2, "other"));
    trust.add(peer(1, "new name", std::nullopt, 2));
    EXPECT_EQ(trust.all(), (std::vector<Peer>{peer(2, "other"), peer(1, "new name", std::nullopt, 2)}));
}

TEST_F(TrustStoreTest, HostIdReplacesOnlyTheSameHost) {
    TrustStore trust(storage());
    trust.add(peer(1, "Mac A, old key", macA));
    trust.add(peer(2, "Mac B", macB));
    trust.add(peer(3, "no host id"));
    trust.add(peer(4, "Mac A, new key", macA));
    trust.add(peer(5, "another without host id"));
    EXPECT_EQ(trust.all(), (std::vector<Peer>{peer(2, "Mac B", macB), peer(3, "no host id"),
                                              peer(4, "Mac A, new key", macA), peer(5, "another without host id")}));
    EXPECT_EQ(trust.peer(macA), peer(4, "Mac A, new key", macA));
    EXPECT_FALSE(trust.peer(*Uuid::parse("00000000-0000-4000-8000-0000000000FF")));
}

TEST_F(TrustStoreTest, RemovingAnUnknownKeyStillWritesTheList) {
    TrustStore trust(storage());
    trust.remove(Bytes(32, 7));
    EXPECT_EQ(storedText(), "[]");
    EXPECT_TRUE(trust.all().empty());
}

TEST_F(TrustStoreTest, ReadsWhatOthersWriteWithNullOrMissingHostId) {
    store(
        R"([{"keyHash":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","name":"a","hostID":null,"pairedAt":10,"extra":[1]},)"
        R"({"pairedAt":-0.5,"name":"b","keyHash":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="},)"
        R"({"keyHash":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","name":"c","hostID":"00000000-0000-4000-8000-00000000000a","pairedAt":1}])");
    TrustStore trust(storage());
    EXPECT_EQ(trust.all(), (std::vector<Peer>{peer(1, "a", std::nullopt, 10), peer(2, "b", std::nullopt, -0.5),
                                              peer(3, "c", macA, 1)}));
}

TEST_F(TrustStoreTest, FailedWriteChangesNothing) {
    TrustStore trust(storage());
    trust.add(peer(1, "iPhone"));
    const std::string before = storedText();
    faults.arm(Keychain::Step::replaceItem, EIO);
    try {
        trust.add(peer(2, "iPad"));
        ADD_FAILURE() << "add succeeded";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind, StoreError::Kind::keychain);
        EXPECT_EQ(error.status, EIO);
    }
    EXPECT_THROW(trust.remove(Bytes(32, 1)), StoreError);
    EXPECT_EQ(trust.all(), std::vector<Peer>{peer(1, "iPhone")});
    EXPECT_EQ(storedText(), before);
}

// A list grown past what the keychain can read back is refused before it is written: the devices
// stored so far stay trusted, now and after a restart, and pairing goes on working.
TEST_F(TrustStoreTest, ListTooLargeToReadBackIsRefusedAndTheOldListStays) {
    const std::string longName(Keychain::mostItemBytes / 3, 'n');
    std::vector<Peer> stored;
    {
        TrustStore trust(storage());
        for (std::uint8_t tag = 1; tag <= 2; ++tag) {
            stored.push_back(peer(tag, longName));
            trust.add(stored.back());
        }
        const std::string before = storedText();
        try {
            trust.add(peer(3, longName));
            ADD_FAILURE() << "wrote a list larger than the keychain reads";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.kind, StoreError::Kind::keychain);
            EXPECT_EQ(error.status, EFBIG);
        }
        EXPECT_EQ(trust.all(), stored);
        EXPECT_EQ(storedText(), before);
    }
    TrustStore restarted(storage());
    EXPECT_EQ(restarted.all(), stored);
    restarted.add(peer(4, "iPhone"));
    stored.push_back(peer(4, "iPhone"));
    EXPECT_EQ(TrustStore(storage()).all(), stored);
}

TEST_F(TrustStoreTest, UnwritableNamesAndDatesAreRefused) {
    TrustStore trust(storage());
    trust.add(peer(1, "iPhone"));
    EXPECT_THROW(trust.add(peer(2, "bad \xC3\x28 name")), StoreError);
    EXPECT_THROW(trust.add(peer(3, "iPad", std::nullopt, std::numeric_limits<double>::quiet_NaN())), StoreError);
    EXPECT_EQ(trust.all(), std::vector<Peer>{peer(1, "iPhone")});
    EXPECT_EQ(TrustStore(storage()).all(), std::vector<Peer>{peer(1, "iPhone")});
}

// An item that cannot be decoded keeps its peers: nobody is trusted meanwhile, nothing overwrites
// it, and once it decodes again the store carries on from it.
TEST_F(TrustStoreTest, UndecodableItemFailsClosedAndIsNeverOverwritten) {
    const std::string good = R"([{"keyHash":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","name":"a","pairedAt":10}])";
    const std::string undecodable[] = {
        R"([{"keyHash":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","name":"a"}])",  // no pairedAt
        R"([{"keyHash":"not base64!","name":"a","pairedAt":10}])",
        R"([{"keyHash":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","name":"a","pairedAt":10,"hostID":"nope"}])",
        R"({"keyHash":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})",
        good.substr(0, good.size() - 1),
        "",
    };
    for (const auto& text : undecodable) {
        SCOPED_TRACE(text);
        store(text);
        TrustStore trust(storage());
        EXPECT_TRUE(trust.all().empty());
        EXPECT_FALSE(trust.peer(Bytes(32, 1)));
        expectRefused(trust, StoreError::Kind::undecodable);
        EXPECT_EQ(storedText(), text);

        store(good);
        EXPECT_TRUE(trust.peer(Bytes(32, 1)));
        trust.add(peer(2, "b"));
        EXPECT_EQ(TrustStore(storage()).all(), (std::vector<Peer>{peer(1, "a", std::nullopt, 10), peer(2, "b")}));
    }
}

TEST_F(TrustStoreTest, ReadErrorFailsClosedUntilTheItemCanBeReadAgain) {
    {
        TrustStore trust(storage());
        trust.add(peer(1, "iPhone"));
    }
    faults.arm(Keychain::Step::readItem, EIO);
    TrustStore trust(storage());
    EXPECT_TRUE(trust.all().empty());
    EXPECT_FALSE(trust.peer(Bytes(32, 1)));
    expectRefused(trust, StoreError::Kind::keychain);

    faults.disarm();
    trust.add(peer(2, "iPad"));
    EXPECT_EQ(trust.all(), (std::vector<Peer>{peer(1, "iPhone"), peer(2, "iPad")}));
    EXPECT_EQ(TrustStore(storage()).all(), trust.all());
}

TEST_F(TrustStoreTest, UnsafeItemIsAReadError) {
    {
        TrustStore trust(storage());
        trust.add(peer(1, "iPhone"));
    }
    std::filesystem::permissions(item, std::filesystem::perms(0644));
    TrustStore trust(storage());
    EXPECT_FALSE(trust.peer(Bytes(32, 1)));
    expectRefused(trust, StoreError::Kind::keychain);
}

TEST(TrustStoreMemory, ChangesOnlyMemory) {
    TemporaryFolder folder;
    ScopedEnvironment root("AMBERGLADE_KEYCHAIN_DIR", (folder / "keychain").string());
    TrustStore trust(TrustStore::Storage::memory());
    trust.add(peer(1, "iPhone"));
    trust.add(peer(2, "bad \xC3\x28 name"));
    trust.remove(Bytes(32, 1));
    EXPECT_EQ(trust.all(), std::vector<Peer>{peer(2, "bad \xC3\x28 name")});
    EXPECT_FALSE(std::filesystem::exists(folder / "keychain"));
}

TEST(TrustStoreKind, KindsAreSeparateKeychains) {
    TemporaryFolder folder;
    ScopedEnvironment root("AMBERGLADE_KEYCHAIN_DIR", folder.path().string());
    TrustStore(TrustStore::Storage::keychain(service, KeychainKind::login)).add(peer(1, "iPhone"));
    EXPECT_TRUE(TrustStore(TrustStore::Storage::keychain(service, KeychainKind::dataProtection)).all().empty());
    EXPECT_EQ(TrustStore(TrustStore::Storage::keychain(service, KeychainKind::login)).all().size(), 1u);
}

}  // namespace
}  // namespace amberglade

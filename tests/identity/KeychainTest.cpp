/*
 * Exercises the file-backed keychain: reading, writing, adding, its refusals and where it puts its
 * root. The fixture builds a keychain on a folder that does not exist yet and hands it a fault
 * hook; tests then change the files behind its back or arm a failing step. Two distinctions run
 * through them: a missing item reads as nothing while a failed read is an error, and a write that
 * fails before the replace leaves the old item intact. Folder listings that count one entry show
 * that no temporary file stays behind.
 */
#include "amberglade/identity/Keychain.h"

#include "IdentityTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace amberglade {

using namespace amberglade::identity;

namespace {

using testing::FaultSwitch;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using Step = Keychain::Step;
using Kind = Keychain::KeychainError::Kind;

constexpr const char* service = "com.brel.amberglade.test";
constexpr const char* account = "item";

// Uses lstat, so a link is reported for itself and not for its target. The mask removes the file
// type and keeps the permission bits with setuid, setgid and sticky.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat failed");
    return status.st_mode & 07777;
}

// The error a read throws; fails the test when the read gives a result instead.
std::optional<Keychain::KeychainError> readError(const Keychain& keychain) {
    try {
        const auto data = keychain.read(service, account);
        ADD_FAILURE() << "read gave " << (data ? "data" : "nothing") << " instead of an error";
    } catch (const Keychain::KeychainError& error) {
        return error;
    }
    return std::nullopt;
}

// The root lies two levels below the temporary folder and neither level exists, so the first write
// has to create the whole path. The keychain is declared after the switch because its hook points
// at it.
class KeychainTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    FaultSwitch faults;
    std::filesystem::path root = folder / "nested" / "keychain";
    Keychain keychain{root, faults.hook()};
    std::filesystem::path item = root / service / account;
};

TEST_F(KeychainTest, MissingItemsReadAsNothing) {
    EXPECT_FALSE(keychain.read(service, account));  // no root folder yet
    keychain.write(service, "other", bytesOf("x"));
    EXPECT_FALSE(keychain.read(service, account));                          // no such file
    EXPECT_FALSE(keychain.read("com.brel.amberglade.elsewhere", account));  // no service folder
}

TEST_F(KeychainTest, WritesPrivateFilesAndReplacesThem) {
    keychain.write(service, account, bytesOf("first"));
    EXPECT_EQ(keychain.read(service, account), bytesOf("first"));
    // Longer data and then none at all show that an item takes exactly the new content, with no
    // tail of the old.
    keychain.write(service, account, bytesOf("second, longer"));
    EXPECT_EQ(keychain.read(service, account), bytesOf("second, longer"));
    keychain.write(service, account, Bytes{});
    // An empty item is still an item: the read must return data of length zero, which differs from
    // the nothing returned for a missing one.
    EXPECT_EQ(keychain.read(service, account), Bytes{});

    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / service), 0700u);
    EXPECT_EQ(modeOf(item), 0600u);
    // Nothing but the item is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / service), {}), 1);
}

TEST_F(KeychainTest, AddNeverReplaces) {
    keychain.add(service, account, bytesOf("kept"));
    try {
        keychain.add(service, account, bytesOf("new"));
        ADD_FAILURE() << "second add succeeded";
    } catch (const Keychain::KeychainError& error) {
        EXPECT_EQ(error.kind, Kind::fileSystem);
        EXPECT_EQ(error.status, EEXIST);
    }
    EXPECT_EQ(keychain.read(service, account), bytesOf("kept"));
    // The refused add must also clear away anything it prepared before it found the name taken.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / service), {}), 1);
}

TEST_F(KeychainTest, RefusesItemsThatAreNotPrivateRegularFiles) {
    const struct {
        const char* what;
        // Run after a successful write, so the item is good until this one change spoils it.
        std::function<void()> spoil;
    } cases[] = {
        {"item readable by others", [&] { std::filesystem::permissions(item, std::filesystem::perms(0644)); }},
        {"folder open to others", [&] { std::filesystem::permissions(root / service, std::filesystem::perms(0755)); }},
        {"link in place of the item",
         [&] {
             std::filesystem::rename(item, root / service / "target");
             // The target is relative to the link's own folder and still has mode 0600, so
             // following the link would find acceptable data. The link itself has to be the reason
             // for refusal.
             std::filesystem::create_symlink("target", item);
         }},
        {"link in place of the folder",
         [&] {
             std::filesystem::rename(root / service, root / "real");
             // Likewise "real" lies beside the link and keeps its private mode.
             std::filesystem::create_directory_symlink("real", root / service);
         }},
        {"folder in place of the item",
         [&] {
             std::filesystem::remove(item);
             // Passing root copies its attributes to the new folder, so it is private and just its
             // type is wrong.
             std::filesystem::create_directory(item, root);
         }},
        {"pipe in place of the item",
         [&] {
             std::filesystem::remove(item);
             // Nobody writes to this pipe, so an ordinary blocking open for reading would hang
             // here instead of failing.
             ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts afresh, because the previous case left a link, a pipe or open permissions behind.
        std::filesystem::remove_all(root);
        keychain.write(service, account, bytesOf("secret"));
        c.spoil();
        EXPECT_TRUE(readError(keychain));
    }
}

TEST_F(KeychainTest, RefusesItemsOwnedBySomeoneElse) {
    keychain.write(service, account, bytesOf("secret"));
    // Giving a file away needs privileges that an ordinary user lacks, hence the skip. A group of
    // -1 leaves the group alone, so the owner is what differs.
    if (::chown(item.c_str(), geteuid() + 4242, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot change owners";
    const auto error = readError(keychain);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::unsafeItem);
}

TEST_F(KeychainTest, ReadFailuresAreErrorsNeverNothing) {
    keychain.write(service, account, bytesOf("secret"));
    // The faults cover the read from opening the folder to reading the bytes. Arming replaces the
    // previous fault, so no disarming is needed between rounds. An error taken for a missing item
    // could lead a caller to write over data that is still there.
    for (const auto step : {Step::openFolder, Step::openItem, Step::readItem}) {
        faults.arm(step, EIO);
        const auto error = readError(keychain);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, Kind::fileSystem);
        EXPECT_EQ(error->status, EIO);
    }
    // Permission denied on the item is as much an error as any other.
    faults.arm(Step::openItem, EACCES);
    EXPECT_TRUE(readError(keychain));
}

TEST_F(KeychainTest, FailedWritesKeepTheOldDataAndLeaveNoTemporaryFile) {
    keychain.write(service, account, bytesOf("old"));
    // These steps take a write up to the replace itself, so a failure at any of them must leave
    // the old item in place. syncFolder is left out because it comes after the replace and has its
    // own test. The createFolder fault must stop the write even though the folder already exists.
    for (const auto step : {Step::createFolder, Step::openFolder, Step::createTemporary, Step::writeTemporary,
                            Step::syncTemporary, Step::replaceItem}) {
        faults.arm(step, ENOSPC);
        try {
            keychain.write(service, account, bytesOf("new"));
            ADD_FAILURE() << "write succeeded with step " << static_cast<int>(step) << " failing";
        } catch (const Keychain::KeychainError& error) {
            EXPECT_EQ(error.status, ENOSPC);
        }
        // Reading passes through openFolder too, so the fault has to be gone before the old data
        // is checked.
        faults.disarm();
        EXPECT_EQ(keychain.read(service, account), bytesOf("old"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / service), {}), 1);
    }
}

// Whatever is written can be read back: data past the reading limit is refused on writing, and
// the item keeps what it held.
TEST_F(KeychainTest, WritesOnlyWhatItCanReadBack) {
    // The limit itself is allowed and one byte more is refused. The two fill bytes differ, so any
    // part of the refused data would show up in the comparison.
    const Bytes largest(Keychain::mostItemBytes, 0x5A);
    keychain.write(service, account, largest);
    EXPECT_EQ(keychain.read(service, account), largest);

    const Bytes tooLarge(Keychain::mostItemBytes + 1, 0xA5);
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "write" : "add");
        try {
            if (replace) {
                keychain.write(service, account, tooLarge);
            } else {
                // A new name is used because adding the existing one could fail as a duplicate and
                // hide the size check.
                keychain.add(service, "new item", tooLarge);
            }
            ADD_FAILURE() << "stored an item it cannot read";
        } catch (const Keychain::KeychainError& error) {
            EXPECT_EQ(error.kind, Kind::fileSystem);
            EXPECT_EQ(error.status, EFBIG);
        }
        EXPECT_EQ(keychain.read(service, account), largest);
        EXPECT_FALSE(keychain.read(service, "new item"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / service), {}), 1);
    }
}

TEST_F(KeychainTest, UnsyncedFolderIsReportedAfterTheReplace) {
    keychain.write(service, account, bytesOf("old"));
    // By this step the new item has already taken the old one's place, but it may not last through
    // a crash, so the caller must be told. The test checks the error alone and not what the item
    // holds.
    faults.arm(Step::syncFolder, EIO);
    EXPECT_THROW(keychain.write(service, account, bytesOf("new")), Keychain::KeychainError);
}

TEST_F(KeychainTest, NamesMustBePlainFileNames) {
    // Joining a path with "/abs" would discard the root, ".." would leave it and "a/b" would add a
    // level. Names with a leading dot could collide with folders such as .login, the root of the
    // login kind.
    for (const char* name : {"", ".", "..", ".hidden", "a/b", "/abs"}) {
        try {
            keychain.write(name, account, bytesOf("x"));
            ADD_FAILURE() << "accepted service '" << name << "'";
        } catch (const Keychain::KeychainError& error) {
            EXPECT_EQ(error.kind, Kind::badName);
        }
        // The same names are tried as the account, this time on reading, so both parts of an
        // item's path are covered and both operations check them.
        EXPECT_THROW(keychain.read(service, name), Keychain::KeychainError) << name;
    }
    // The refusal must come before any folder is made, so "a/b" leaves no "a" behind.
    EXPECT_FALSE(std::filesystem::exists(root / "a"));
}

TEST(KeychainLocation, FollowsTheEnvironment) {
    {
        // The inner braces end this setting before the fallbacks are tried. While it lasts, the
        // folder is used as given for dataProtection, and login gets a subfolder so that the two
        // kinds stay apart.
        ScopedEnvironment keychainFolder("AMBERGLADE_KEYCHAIN_DIR", "/tmp/chosen");
        EXPECT_EQ(Keychain::defaultRoot(KeychainKind::dataProtection), "/tmp/chosen");
        EXPECT_EQ(Keychain(KeychainKind::dataProtection).root(), "/tmp/chosen");
        EXPECT_EQ(Keychain::defaultRoot(KeychainKind::login), "/tmp/chosen/.login");
    }
    ScopedEnvironment noOverride("AMBERGLADE_KEYCHAIN_DIR", std::nullopt);
    {
        // Next in line after the override is the user's data folder, to which the program adds its
        // own path.
        ScopedEnvironment data("XDG_DATA_HOME", "/data");
        EXPECT_EQ(Keychain::defaultRoot(KeychainKind::dataProtection), "/data/amberglade/keychain");
    }
    ScopedEnvironment home("HOME", "/home/someone");
    // Unset and relative values must give the same result, the default below HOME. A relative path
    // would depend on the working directory, so the key could be looked for in a different place
    // on each start.
    for (const std::optional<std::string>& data :
         {std::optional<std::string>(), std::optional<std::string>("relative")}) {
        ScopedEnvironment relative("XDG_DATA_HOME", data);
        EXPECT_EQ(Keychain::defaultRoot(KeychainKind::dataProtection),
                  "/home/someone/.local/share/amberglade/keychain");
    }
}

}  // namespace
}  // namespace amberglade

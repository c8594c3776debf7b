#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include "amberglade/desktop/PrimaryInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace amberglade {

using namespace amberglade::desktop;
using namespace std::chrono_literals;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

namespace {

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

class PrimaryInstanceTest : public ::testing::Test {
protected:
    TemporaryFolder runtime{"amberglade-runtime"};
    ScopedEnvironment runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().string()};
    std::filesystem::path folder = runtime.path() / "amberglade";
};

TEST_F(PrimaryInstanceTest, TheFirstClaimWinsAndALaterLaunchAsksItToShow) {
    auto first = claimPrimaryInstance(0ms);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->takeReopenRequests());
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(::fcntl(first->fileDescriptor(), F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(claimPrimaryInstance(0ms), nullptr);

    EXPECT_TRUE(readable(first->fileDescriptor()));
    EXPECT_TRUE(first->takeReopenRequests());
    EXPECT_FALSE(first->takeReopenRequests());
    EXPECT_FALSE(readable(first->fileDescriptor()));
}

TEST_F(PrimaryInstanceTest, OnceTheHostEndsTheNextClaimTakesItsPlace) {
    claimPrimaryInstance(0ms).reset();
    EXPECT_FALSE(std::filesystem::exists(folder / "host.socket"));

    auto next = claimPrimaryInstance(0ms);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(claimPrimaryInstance(0ms), nullptr);
    EXPECT_TRUE(next->takeReopenRequests());
}

TEST_F(PrimaryInstanceTest, ARelaunchWaitsForTheHostItReplaces) {
    auto first = claimPrimaryInstance(0ms);
    ASSERT_NE(first, nullptr);
    std::thread quitting([&first] {
        std::this_thread::sleep_for(200ms);
        first.reset();
    });
    auto relaunched = claimPrimaryInstance(2s);
    quitting.join();
    EXPECT_NE(relaunched, nullptr);
}

TEST_F(PrimaryInstanceTest, AWaitThatRunsOutAsksTheHostToShow) {
    auto first = claimPrimaryInstance(0ms);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(claimPrimaryInstance(100ms), nullptr);
    EXPECT_TRUE(first->takeReopenRequests());
}

TEST_F(PrimaryInstanceTest, AFloodOfRequestsIsDrainedWithoutReading) {
    auto host = claimPrimaryInstance(0ms);
    ASSERT_NE(host, nullptr);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / "host.socket").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // Connected and left open: the host must not wait for anything from them.
    std::vector<FileDescriptor> clients;
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(clients.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    }
    EXPECT_TRUE(host->takeReopenRequests());
    EXPECT_FALSE(readable(host->fileDescriptor()));
    for (const auto& client : clients) {
        char byte = 0;
        EXPECT_EQ(::read(client.get(), &byte, 1), 0) << "the host closes each request";
    }
}

TEST_F(PrimaryInstanceTest, ASocketLeftByACrashedHostIsReplaced) {
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::ofstream(folder / "host.socket") << "left over\n";
    auto host = claimPrimaryInstance(0ms);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(claimPrimaryInstance(0ms), nullptr);
    EXPECT_TRUE(host->takeReopenRequests());
}

TEST_F(PrimaryInstanceTest, AnUnusableRuntimeFolderIsAnError) {
    const auto elsewhere = runtime.path() / "elsewhere";
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> prepare;  // the value of XDG_RUNTIME_DIR
    };
    const Case cases[] = {
        {"missing", [&] { return (runtime.path() / "missing").string(); }},
        {"a file",
         [&] {
             std::ofstream(elsewhere) << "not a folder\n";
             return elsewhere.string();
         }},
        {"open to others",
         [&] {
             std::filesystem::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0755);
             return elsewhere.string();
         }},
        {"host folder open to others",
         [&] {
             std::filesystem::create_directories(elsewhere / "amberglade");
             ::chmod(elsewhere.c_str(), 0700);
             ::chmod((elsewhere / "amberglade").c_str(), 0755);
             return elsewhere.string();
         }},
        {"host folder a link",
         [&] {
             std::filesystem::create_directories(elsewhere / "real");
             ::chmod(elsewhere.c_str(), 0700);
             ::chmod((elsewhere / "real").c_str(), 0700);
             std::filesystem::create_directory_symlink(elsewhere / "real", elsewhere / "amberglade");
             return elsewhere.string();
         }},
    };
    for (const auto& testCase : cases) {
        std::filesystem::remove_all(elsewhere);
        ScopedEnvironment variable("XDG_RUNTIME_DIR", testCase.prepare());
        EXPECT_THROW(claimPrimaryInstance(0ms), InstanceError) << testCase.name;
    }
}

TEST_F(PrimaryInstanceTest, WithoutARuntimeFolderALaterLaunchStillFindsTheRunningHost) {
    TemporaryFolder temporary{"amberglade-temporary"};
    ScopedEnvironment temporaryFolder("TMPDIR", temporary.path().string());
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("run/user")}) {
        ScopedEnvironment variable("XDG_RUNTIME_DIR", value);
        auto first = claimPrimaryInstance(0ms);
        ASSERT_NE(first, nullptr) << value.value_or("unset");
        EXPECT_EQ(claimPrimaryInstance(0ms), nullptr) << value.value_or("unset");
        EXPECT_TRUE(first->takeReopenRequests()) << value.value_or("unset");
    }
    const auto ours = temporary.path() / ("amberglade-" + std::to_string(::geteuid()));
    EXPECT_EQ(std::filesystem::status(ours).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(PrimaryInstanceTest, AnotherUsersRuntimeFolderIsAnError) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
    ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0);
    EXPECT_THROW(claimPrimaryInstance(0ms), InstanceError);
}

}  // namespace
}  // namespace amberglade

#include "HelperMissing.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "X11Fixture.h"

#include "amberglade/desktop/PrimaryInstance.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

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
    void SetUp() override {
        std::string whyNot;
        if (!testing::sharedTwoMonitorServer(whyNot)) HELPER_MISSING() << "No private X server: " << whyNot;
    }

    TemporaryFolder runtime{"amberglade-runtime"};
    ScopedEnvironment runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().string()};
};

TEST_F(PrimaryInstanceTest, TheFirstClaimWinsAndALaterLaunchAsksItToShow) {
    auto first = claimPrimaryInstance(0ms);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->takeReopenRequests());
    EXPECT_TRUE(::fcntl(first->fileDescriptor(), F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(claimPrimaryInstance(0ms), nullptr);

    EXPECT_TRUE(readable(first->fileDescriptor()));
    EXPECT_TRUE(first->takeReopenRequests());
    EXPECT_FALSE(first->takeReopenRequests());
    EXPECT_FALSE(readable(first->fileDescriptor()));
}

// As after su, sudo -i, over ssh or from cron: the environment differs, the display is the same.
TEST_F(PrimaryInstanceTest, ALaunchWithAnotherOrNoRuntimeFolderFindsTheRunningHost) {
    TemporaryFolder other{"amberglade-other-runtime"};
    auto first = claimPrimaryInstance(0ms);
    ASSERT_NE(first, nullptr);
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional(other.path().string())}) {
        ScopedEnvironment variable("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(claimPrimaryInstance(0ms), nullptr) << value.value_or("unset");
        EXPECT_TRUE(first->takeReopenRequests()) << value.value_or("unset");
    }
}

TEST_F(PrimaryInstanceTest, OnceTheHostEndsTheNextClaimTakesItsPlace) {
    claimPrimaryInstance(0ms).reset();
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
    auto relaunched = claimPrimaryInstance(60s);
    quitting.join();
    EXPECT_NE(relaunched, nullptr);
}

TEST_F(PrimaryInstanceTest, AWaitThatRunsOutAsksTheHostToShow) {
    auto first = claimPrimaryInstance(0ms);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(claimPrimaryInstance(100ms), nullptr);
    EXPECT_TRUE(first->takeReopenRequests());
}

TEST_F(PrimaryInstanceTest, AFloodOfRequestsIsDrainedOverTurns) {
    auto host = claimPrimaryInstance(0ms);
    ASSERT_NE(host, nullptr);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(claimPrimaryInstance(0ms), nullptr);
    bool asked = false;
    for (int turn = 0; turn < 200 && readable(host->fileDescriptor()); ++turn) asked |= host->takeReopenRequests();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(readable(host->fileDescriptor()));
    EXPECT_FALSE(host->takeReopenRequests());
}

TEST_F(PrimaryInstanceTest, WithoutAnXServerItIsAnError) {
    ScopedEnvironment display("DISPLAY", ":4095");
    EXPECT_THROW(claimPrimaryInstance(0ms), InstanceError);
}

}  // namespace
}  // namespace amberglade

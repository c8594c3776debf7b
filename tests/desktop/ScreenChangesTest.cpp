#include "HelperMissing.h"
#include "PrivateXServer.h"
#include "ScopedEnvironment.h"
#include "X11TestClient.h"

#include "amberglade/desktop/ScreenChanges.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace amberglade::testing {

using namespace amberglade::desktop;

namespace {

using namespace std::chrono_literals;

bool readableWithin(int fd, std::chrono::milliseconds timeout) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(timeout.count())) > 0;
}

// What a GUI loop does: wait for the descriptor, then take the changes, until one is told.
bool changeArrives(ScreenChanges& changes) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readableWithin(changes.fileDescriptor(), 100ms) && changes.takeChanges()) return true;
    }
    return false;
}

class ScreenChangesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        server_ = PrivateXServer::start(1024, 768, whyNot);
        if (!server_) HELPER_MISSING() << whyNot;
        client_ = std::make_unique<X11TestClient>();
        ASSERT_TRUE(client_->connected());
    }

    std::unique_ptr<PrivateXServer> server_;
    std::unique_ptr<X11TestClient> client_;
};

TEST_F(ScreenChangesTest, TellsOfMonitorsAnotherClientSetsOrDeletesAndOfNothingElse) {
    const auto changes = makeRandrScreenChanges();
    ASSERT_NE(changes, nullptr);
    EXPECT_FALSE(readableWithin(changes->fileDescriptor(), 200ms) && changes->takeChanges())
        << "a change told while the screens stood still";

    const struct {
        const char* what;
        std::function<bool(X11TestClient&)> change;
    } steps[] = {
        {"a monitor set", [](X11TestClient& c) { return c.setMonitor("EXTRA", false, 0, 0, 512, 384, std::nullopt); }},
        {"a monitor moved",
         [](X11TestClient& c) { return c.setMonitor("EXTRA", false, 512, 0, 512, 384, std::nullopt); }},
        {"a monitor deleted", [](X11TestClient& c) { return c.deleteMonitor("EXTRA"); }},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(step.change(*client_)) << step.what;
        EXPECT_TRUE(changeArrives(*changes)) << step.what;
    }
}

TEST_F(ScreenChangesTest, UnrelatedRequestsOfOtherClientsTellNoChange) {
    const auto changes = makeRandrScreenChanges();
    ASSERT_NE(changes, nullptr);
    // A property on the root is the kind of traffic every desktop has all the time.
    ASSERT_TRUE(client_->publishIntegerSetting("Net/DoubleClickTime", 400));
    const auto outputs = client_->outputs();
    ASSERT_FALSE(outputs.empty());
    ASSERT_TRUE(client_->setOutputProperty(outputs.front(), "AMBERGLADE_TEST", {1, 2, 3}));
    EXPECT_FALSE(readableWithin(changes->fileDescriptor(), 300ms) && changes->takeChanges());
}

TEST(ScreenChanges, NeedAnXServer) {
    ScopedEnvironment display("DISPLAY", ":4999");  // no X server listens there
    EXPECT_EQ(makeRandrScreenChanges(), nullptr);
}

}  // namespace
}  // namespace amberglade::testing

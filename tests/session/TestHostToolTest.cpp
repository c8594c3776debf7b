/*
 * Runs the test host tool as a child process and acts as a Viewer against it over loopback, using
 * the port and invitation it printed. The test pairs a device, stops the tool and starts it again
 * on the same folder, so whatever the second run still knows must come from that folder.
 * `dialTool` relies on an invitation having been parsed.
 */
#include "HostServerFixture.h"
#include "TestHostProcess.h"

#include "amberglade/identity/PairingProof.h"

#include <boost/asio/ip/address.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace amberglade::testing {

using namespace amberglade::identity;
using namespace amberglade::transport;

namespace {

class TestHostTool : public HostServerTest {
protected:
    void SetUp() override {
        HostServerTest::SetUp();
        // The process id keeps test processes running side by side apart. Ids get reused, so a
        // leftover folder is removed first, or the tool could start with an already paired device.
        folder = std::filesystem::temp_directory_path() / ("amberglade-test-host-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
    }
    void TearDown() override {
        HostServerTest::TearDown();
        std::filesystem::remove_all(folder);
    }

    Viewer dialTool(const HostProcess& host) {
        Viewer viewer{nullptr, std::make_shared<SessionEvents>()};
        // The printed key hash goes into the dial; it is dereferenced unchecked, so callers assert
        // `host.invitation` first.
        viewer.session = MessageSession::dial(quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), host.port},
                                              viewerIdentity(3), std::set<Bytes>{host.invitation->hostKeyHash},
                                              MessageSession::defaultServiceClass, false, viewerQueue);
        viewer.session->start(viewer.events->handler());
        EXPECT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
        return viewer;
    }

    std::filesystem::path folder;
};

TEST_F(TestHostTool, PairsWithTheInvitationItPrintsAndKeepsTheDeviceAcrossRuns) {
    std::optional<Bytes> hostKey;
    {
        HostProcess host(folder);
        ASSERT_NE(host.port, 0) << host.output().output();
        ASSERT_TRUE(host.invitation) << host.output().output();
        hostKey = host.invitation->hostKeyHash;

        const Viewer viewer = dialTool(host);
        viewer.send(Hello{1, "Tool iPad"});
        const auto greeting = viewer.waitFor<HelloAck>();
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->hostID, host.invitation->hostID);
        viewer.send(
            PairRequest{PairingProof::viewer(host.invitation->secret, *hostKey, viewerIdentity(3).publicKeyHash())});
        const auto result = viewer.waitFor<PairResult>();
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->accepted);
        EXPECT_TRUE(PairingProof::isValid(
            result->proof, PairingProof::host(host.invitation->secret, *hostKey, viewerIdentity(3).publicKeyHash())));
        viewer.send(Goodbye{});
        ASSERT_TRUE(viewer.waitClosed());
        // `WIFEXITED` holds for a tool that returned by itself, not for one killed by a signal.
        EXPECT_TRUE(WIFEXITED(host.stop()));
    }

    HostProcess again(folder);
    ASSERT_TRUE(again.invitation) << again.output().output();
    EXPECT_EQ(again.invitation->hostKeyHash, *hostKey);
    // No `PairRequest` this time: the display list arrives because the device was already paired.
    const Viewer viewer = dialTool(again);
    viewer.send(Hello{1, "Tool iPad"});
    EXPECT_TRUE(viewer.waitFor<DisplayList>());
    EXPECT_FALSE(viewer.isClosed());
}

}  // namespace
}  // namespace amberglade::testing

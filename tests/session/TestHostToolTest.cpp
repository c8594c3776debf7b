#include "HostServerFixture.h"

#include "amberglade/transport/PairingProof.h"

#include <boost/asio/ip/address.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

extern char** environ;

namespace amberglade::testing {
namespace {

// The test host as a child process, with what it printed about itself.
class HostProcess {
public:
    explicit HostProcess(const std::filesystem::path& folder) {
        int pipe[2];
        if (::pipe(pipe) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe[0]);
        const std::string tool = AMBERGLADE_TEST_HOST;
        const std::string argument = folder.string();
        char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(argument.c_str()), nullptr};
        if (posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        output_ = ::fdopen(pipe[0], "r");
        readAnnouncement();
    }

    ~HostProcess() {
        stop();
        if (output_) std::fclose(output_);
    }

    // The exit status, once the tool was asked to stop.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    std::uint16_t port = 0;
    std::optional<PairingInvitation> invitation;

private:
    void readAnnouncement() {
        char line[4096];
        while (output_ && (port == 0 || !invitation) && std::fgets(line, sizeof line, output_)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.rfind("port ", 0) == 0) port = static_cast<std::uint16_t>(std::stoi(text.substr(5)));
            if (text.rfind("invitation ", 0) == 0) invitation = PairingInvitation::parse(text.substr(11));
        }
    }

    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
};

class TestHostTool : public HostServerTest {
protected:
    void SetUp() override {
        HostServerTest::SetUp();
        folder = std::filesystem::temp_directory_path() / ("amberglade-test-host-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
    }
    void TearDown() override {
        HostServerTest::TearDown();
        std::filesystem::remove_all(folder);
    }

    Viewer dialTool(const HostProcess& host) {
        Viewer viewer{nullptr, std::make_shared<SessionEvents>()};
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
        ASSERT_NE(host.port, 0);
        ASSERT_TRUE(host.invitation);
        hostKey = host.invitation->hostKeyHash;

        const Viewer viewer = dialTool(host);
        viewer.send(Hello{1, "Tool iPad"});
        const auto greeting = viewer.waitFor<HelloAck>();
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->hostID, host.invitation->hostID);
        viewer.send(PairRequest{PairingProof::viewer(host.invitation->secret, *hostKey, viewerIdentity(3).publicKeyHash())});
        const auto result = viewer.waitFor<PairResult>();
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->accepted);
        EXPECT_TRUE(PairingProof::isValid(
            result->proof, PairingProof::host(host.invitation->secret, *hostKey, viewerIdentity(3).publicKeyHash())));
        viewer.send(Goodbye{});
        ASSERT_TRUE(viewer.waitClosed());
        EXPECT_TRUE(WIFEXITED(host.stop()));
    }

    HostProcess again(folder);
    ASSERT_TRUE(again.invitation);
    EXPECT_EQ(again.invitation->hostKeyHash, *hostKey);
    const Viewer viewer = dialTool(again);
    viewer.send(Hello{1, "Tool iPad"});
    EXPECT_TRUE(viewer.waitFor<DisplayList>());
    EXPECT_FALSE(viewer.isClosed());
}

}  // namespace
}  // namespace amberglade::testing

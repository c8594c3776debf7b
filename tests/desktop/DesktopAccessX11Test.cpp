#include "Eventually.h"
#include "HelperMissing.h"
#include "PrivateXServer.h"
#include "ScopedEnvironment.h"

#include "amberglade/core/Log.h"
#include "amberglade/desktop/DesktopAccess.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace std::chrono_literals;

namespace {

// An X server's socket for display `number` (in the abstract namespace, which xcb tries first) that
// takes connections and never says a word: a hung server. Invalid when the number is taken.
class SilentXServer {
public:
    explicit SilentXServer(int number) : display_(":" + std::to_string(number)) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        if (std::filesystem::exists(path)) return;
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path + 1, sizeof address.sun_path - 2);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0) {
            hangUp();
        }
    }
    ~SilentXServer() { hangUp(); }
    SilentXServer(const SilentXServer&) = delete;
    SilentXServer& operator=(const SilentXServer&) = delete;

    // The first free display number from `first` on.
    static std::unique_ptr<SilentXServer> onAFreeDisplay(int first) {
        for (int number = first; number < first + 100; ++number) {
            auto server = std::make_unique<SilentXServer>(number);
            if (server->listening()) return server;
        }
        return nullptr;
    }

    bool listening() const { return listener_ >= 0; }
    const std::string& display() const { return display_; }
    // Every connection a client has made so far; each is held open, unanswered.
    std::size_t connections() {
        for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held_.push_back(client);
        return held_.size();
    }
    // Closes the socket and every connection, as a server that ends does.
    void hangUp() {
        for (const int client : held_) ::close(client);
        held_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

private:
    std::string display_;
    int listener_ = -1;
    std::vector<int> held_;
};

TEST(DesktopAccessX11, AnXvfbOffersCaptureAndInjection) {
    std::string whyNot;
    const auto server = PrivateXServer::start(640, 480, whyNot);
    if (!server) HELPER_MISSING() << whyNot;
    const auto access = makeSystemDesktopAccess();
    EXPECT_TRUE(access->canCaptureScreens());
    EXPECT_TRUE(access->canPostEvents());
}

TEST(DesktopAccessX11, NoXServerOffersNothing) {
    ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X4999"));
    const auto access = makeSystemDesktopAccess();
    // A display where nothing listens, and none at all.
    for (const std::optional<std::string>& display :
         {std::optional<std::string>(":4999"), std::optional<std::string>()}) {
        ScopedEnvironment displayVariable("DISPLAY", display);
        EXPECT_FALSE(access->canCaptureScreens()) << "DISPLAY=" << display.value_or("(unset)");
        EXPECT_FALSE(access->canPostEvents()) << "DISPLAY=" << display.value_or("(unset)");
    }
}

TEST(DesktopAccessX11, AServerThatNeverAnswersIsGivenUpOnAndNamedInTheLog) {
    // Declared first, so that a wait that never ends is ended by the server hanging up before it.
    std::future<bool> capture;
    auto hung = SilentXServer::onAFreeDisplay(4700);
    ASSERT_TRUE(hung) << "no free display number";
    ScopedEnvironment displayVariable("DISPLAY", hung->display());
    const auto access = makeSystemDesktopAccess();

    Log::startRecording();
    capture = std::async(std::launch::async, [&] { return access->canCaptureScreens(); });
    ASSERT_TRUE(capture.wait_for(60s) == std::future_status::ready) << "still waiting for a server that never answers";
    EXPECT_FALSE(capture.get());
    const auto records = Log::recorded();
    Log::stopRecording();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const LogRecord& record) {
                                return record.level == LogLevel::error &&
                                       record.message.find(hung->display()) != std::string::npos;
                            }))
        << "no error names " << hung->display();
    EXPECT_EQ(hung->connections(), 1u);

    // While the server holds that connection, asking again leaves no second one waiting on it.
    EXPECT_FALSE(access->canPostEvents());
    EXPECT_EQ(hung->connections(), 1u);

    // Once it has hung up, its display is tried again.
    const std::string display = hung->display();
    hung.reset();
    SilentXServer again(std::stoi(display.substr(1)));
    ASSERT_TRUE(again.listening());
    EXPECT_TRUE(eventually(
        [&] {
            access->canPostEvents();
            return again.connections() == 1;
        },
        60s));
}

}  // namespace
}  // namespace amberglade::testing

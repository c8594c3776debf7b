// The host program as its user runs it, on the test's own X server and in folders of the test's
// own: a Viewer it already trusts shares its clipboard and files with the desktop, a later launch
// leaves it running, SIGTERM ends it, and a sink it muted before it was killed is given back by
// its privacy guard, or by the next start when the guard could not.

#include "FileTestSupport.h"
#include "HelperMissing.h"
#include "IsolatedHost.h"
#include "PrivatePulseAudio.h"
#include "PrivateXServer.h"
#include "TemporaryFolder.h"
#include "TrustedViewer.h"
#include "XClipboard.h"

#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/P256PrivateKey.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace amberglade::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;

constexpr std::string_view viewerName = "Program Test iPad";

const identity::DeviceIdentity& viewerIdentity() {
    static const identity::DeviceIdentity identity(identity::P256PrivateKey::generateCompactRepresentable(), "Viewer");
    return identity;
}

// The lines of a text, without their CR LF or LF ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The host's privacy guard: its child that runs the guard program.
std::optional<pid_t> guardOf(pid_t host) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        std::error_code error;
        if (fields >> state >> parent && parent == host &&
            fs::read_symlink(entry.path() / "exe", error).filename() == "amberglade-privacy-guard") {
            return std::stoi(name);
        }
    }
    return std::nullopt;
}

class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        xServer = PrivateXServer::start(1280, 800, whyNot);
        if (!xServer) HELPER_MISSING() << "No private X server: " << whyNot;
        host = std::make_unique<IsolatedHost>(folder.path(), xServer->display());
        host->soundServer = soundServer;
        host->hasRuntimeFolder = hasRuntimeFolder;
        fs::create_directories(folder.path() / "viewer");
        // The host keeps the key it finds, so the Viewer can pin it like one that paired before.
        hostKeyHash = host->pairViewer(viewerIdentity(), std::string(viewerName));
        port = host->launch(hostOutput());
        ASSERT_NE(port, 0) << "the host never listened";
        viewer = std::make_unique<TrustedViewer>(viewerIdentity(), hostKeyHash, port, queue);
        ASSERT_TRUE(viewer->greet(std::string(viewerName))) << "the host did not take the Viewer as paired";
    }

    void TearDown() override {
        viewer.reset();
        if (HasFailure()) {
            std::cerr << "--- the host's output ---\n" << lastPartOf(hostOutput()) << "\n--- end ---\n";
        }
        host.reset();
        queue.sync([] {});
        runtime.io().stop();
    }

    fs::path hostOutput() const { return folder.path() / "host.log"; }

    // A second launch, in `environment`, asks the running host to show itself and ends; the first
    // keeps its Viewer.
    void expectALaterLaunchToLeaveTheRunningHost(const std::vector<std::string>& environment) {
        const fs::path secondOutput = folder.path() / "second.log";
        ProgramUnderTest second(AMBERGLADE_HOST_PROGRAM, {}, environment, secondOutput);
        // Only bounds a failing run: with every core busy the sanitized program takes 15 s to start.
        const auto secondEnd = second.waitForExit(60s);
        ASSERT_TRUE(secondEnd) << "a second host kept running:\n" << lastPartOf(secondOutput);
        EXPECT_EQ(describeWaitStatus(*secondEnd), "exit status 0") << lastPartOf(secondOutput);

        EXPECT_TRUE(host->program->isRunning());
        EXPECT_TRUE(viewer->pingAnswered(0x7000'0001)) << "the first host stopped answering its Viewer";
        EXPECT_FALSE(viewer->isClosed());
    }

    fs::path viewerFile(const std::string& name, const Bytes& content) const {
        fs::path path = folder.path() / "viewer" / name;
        writeFile(path, content);
        return path;
    }

    TemporaryFolder folder{"amberglade-program"};
    // The sound server the host may reach, and whether it has a runtime folder, set before SetUp runs.
    std::optional<std::string> soundServer;
    bool hasRuntimeFolder = true;
    std::unique_ptr<PrivateXServer> xServer;
    Bytes hostKeyHash;
    std::unique_ptr<IsolatedHost> host;
    std::uint16_t port = 0;
    Runtime runtime{Runtime::Options{2}};
    SerialQueue queue{"com.brel.amberglade.test.viewer", runtime};
    std::unique_ptr<TrustedViewer> viewer;
};

TEST_F(HostProgramTest, TheViewersClipboardAndFilesReachTheDesktopsClipboard) {
    const std::string text = "Grüße from the Viewer";
    viewer->send(ClipboardContent{text, std::nullopt, false});
    EXPECT_TRUE(eventuallyAtEase([&] { return readXClipboard("UTF8_STRING") == text; }))
        << readXClipboard("UTF8_STRING").value_or("(nothing on the clipboard)");
    const auto targets = readXClipboard("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_THAT(linesOf(*targets), Contains("text/plain;charset=utf-8"));
    EXPECT_EQ(readXClipboard("text/plain;charset=utf-8"), text);

    // The second file takes several chunks.
    const Bytes note{'t', 'w', 'o', ' ', 'l', 'i', 'n', 'e', 's', '\n', '!', '\n'};
    const Bytes picture = patternBytes(3 * FileChunk::size + 17, 7);
    const auto sentNote = viewerFile("note.txt", note);
    const auto sentPicture = viewerFile("picture.bin", picture);
    ASSERT_TRUE(viewer->sendFiles(FileOffer::viewerBit | 1, {sentNote, sentPicture}));

    const fs::path saved = fs::canonical(host->downloads());
    EXPECT_EQ(readFile(saved / "note.txt"), note);
    EXPECT_EQ(readFile(saved / "picture.bin"), picture);
    const std::vector<std::string> urls{"file://" + (saved / "note.txt").string(),
                                        "file://" + (saved / "picture.bin").string()};
    std::optional<std::string> uriList;
    EXPECT_TRUE(eventuallyAtEase([&] {
        uriList = readXClipboard("text/uri-list");
        return uriList && linesOf(*uriList) == urls;
    })) << uriList.value_or("(no uri-list on the clipboard)");
    const auto copied = readXClipboard("x-special/gnome-copied-files");
    ASSERT_TRUE(copied);
    EXPECT_THAT(linesOf(*copied), ElementsAreArray({std::string("copy"), urls[0], urls[1]}));
    EXPECT_TRUE(copied->starts_with("copy\n"));
}

TEST_F(HostProgramTest, ALaterLaunchLeavesTheRunningHostAndSigtermEndsItCleanly) {
    expectALaterLaunchToLeaveTheRunningHost(host->environment());

    host->program->terminate();
    const auto end = host->program->waitForExit(10s);
    ASSERT_TRUE(end) << "the host did not end on SIGTERM";
    EXPECT_EQ(describeWaitStatus(*end), "exit status 0");
}

// One host runs per user and display whatever the launch's environment: after su, sudo -i, over ssh
// or from cron a launch has no XDG_RUNTIME_DIR, or another one, and still finds the running host
// (and so never gives back what its Privacy Mode holds).
TEST_F(HostProgramTest, ALaterLaunchWithoutTheRuntimeFolderStillLeavesTheRunningHost) {
    std::vector<std::string> withoutRuntimeFolder = host->environment();
    std::erase_if(withoutRuntimeFolder, [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); });
    expectALaterLaunchToLeaveTheRunningHost(withoutRuntimeFolder);
}

class HostProgramWithoutRuntimeFolderTest : public HostProgramTest {
protected:
    HostProgramWithoutRuntimeFolderTest() { hasRuntimeFolder = false; }
};

TEST_F(HostProgramWithoutRuntimeFolderTest, ALaterLaunchStillLeavesTheRunningHost) {
    expectALaterLaunchToLeaveTheRunningHost(host->environment());
    EXPECT_FALSE(fs::exists(host->runtime() / "amberglade"));
}

// The host with a sound server of the test's own, whose sinks it may mute.
class HostProgramWithSoundTest : public HostProgramTest {
protected:
    void SetUp() override {
        std::string whyNot;
        sound = PrivatePulseAudio::start(whyNot);
        if (!sound) HELPER_MISSING() << "No private PulseAudio: " << whyNot;
        soundServer = std::getenv("PULSE_SERVER");
        HostProgramTest::SetUp();
    }

    // The outputs the host has muted and not given back yet, as its settings keep them.
    std::optional<nlohmann::json> mutedOutputs() const {
        std::ifstream in(host->settingsFile());
        if (!in) return std::nullopt;
        const auto settings = nlohmann::json::parse(in, nullptr, false);
        if (!settings.is_object() || !settings.contains("mutedOutputs")) return std::nullopt;
        return settings["mutedOutputs"];
    }

    std::unique_ptr<PrivatePulseAudio> sound;
};

TEST_F(HostProgramWithSoundTest, TheGuardGivesBackASinkMutedForAViewerWhenTheHostIsKilled) {
    ASSERT_TRUE(sound->control({"set-sink-mute", "second", "1"}));
    viewer->send(MuteMac{true});
    ASSERT_TRUE(eventuallyAtEase([&] { return sound->sinkMuted("first") == std::optional<bool>(true); }))
        << "the Viewer's mute never reached the default output";

    host->program->kill();
    ASSERT_TRUE(host->program->waitForExit(10s));
    EXPECT_TRUE(eventuallyAtEase([&] { return sound->sinkMuted("first") == std::optional<bool>(false); }))
        << lastPartOf(hostOutput());
    EXPECT_TRUE(eventuallyAtEase([&] { return !mutedOutputs(); })) << "the record outlived the restore";
    EXPECT_EQ(sound->sinkMuted("second"), std::optional<bool>(true)) << "the user's own mute is theirs";
}

TEST_F(HostProgramWithSoundTest, ASinkMutedForAViewerIsGivenBackByTheNextStartAfterACrash) {
    viewer->send(MuteMac{true});
    ASSERT_TRUE(eventuallyAtEase([&] { return sound->sinkMuted("first") == std::optional<bool>(true); }))
        << "the Viewer's mute never reached the default output";
    EXPECT_EQ(mutedOutputs(), nlohmann::json::array({"first"}));

    // With its guard stopped first, the host's crash leaves the sink muted.
    const auto guard = guardOf(host->program->pid());
    ASSERT_TRUE(guard) << "the host has no privacy guard";
    ::kill(*guard, SIGSTOP);
    host->program->kill();
    ASSERT_TRUE(host->program->waitForExit(10s));
    ::kill(*guard, SIGKILL);
    viewer.reset();
    EXPECT_EQ(sound->sinkMuted("first"), std::optional<bool>(true)) << "nothing but the next start gives it back";

    host->launch(folder.path() / "restarted.log");
    EXPECT_TRUE(eventuallyAtEase([&] { return sound->sinkMuted("first") == std::optional<bool>(false); }))
        << lastPartOf(folder.path() / "restarted.log");
    EXPECT_TRUE(eventuallyAtEase([&] { return !mutedOutputs(); })) << "the record outlived the restore";
}

}  // namespace
}  // namespace amberglade::testing

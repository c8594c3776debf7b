// The host program as its user runs it, on the test's own X server and in folders of the test's
// own: a Viewer it already trusts shares its clipboard and files with the desktop, a later launch
// leaves it running, and SIGTERM ends it.

#include "BoundUdpPorts.h"
#include "FileTestSupport.h"
#include "HostProgram.h"
#include "PrivatePulseAudio.h"
#include "PrivateXServer.h"
#include "TemporaryFolder.h"
#include "TrustedViewer.h"
#include "XClipboard.h"

#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/IdentityStore.h"
#include "amberglade/identity/P256PrivateKey.h"
#include "amberglade/identity/TrustStore.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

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

constexpr std::string_view hostIdentityService = "com.brel.amberglade.host.identity";
constexpr std::string_view hostTrustService = "com.brel.amberglade.host.trust";
constexpr std::string_view viewerName = "Program Test iPad";

const identity::DeviceIdentity& viewerIdentity() {
    static const identity::DeviceIdentity identity(identity::P256PrivateKey::generateCompactRepresentable(), "Viewer");
    return identity;
}

// For conditions that run a program or read /proc to answer: asks a few times a second, not
// hundreds.
bool eventuallyAtEase(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    return eventually(
        [&] {
            if (condition()) return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        timeout);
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

std::string lastPartOf(const fs::path& file) {
    constexpr std::streamoff mostShown = 16'384;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return "(no output)";
    const std::streamoff size = in.tellg();
    in.seekg(std::max<std::streamoff>(0, size - mostShown));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        xServer = PrivateXServer::start(1280, 800, whyNot);
        if (!xServer) GTEST_SKIP() << "No private X server: " << whyNot;
        makeFolders();

        // The host keeps the key it finds, so the Viewer can pin it like one that paired before.
        const identity::Keychain keychain(keychainRoot());
        hostKeyHash = identity::IdentityStore::loadOrCreate(hostIdentityService, "Amberglade Host", keychain)
                          .publicKeyHash();
        identity::TrustStore(identity::TrustStore::Storage::keychain(std::string(hostTrustService), keychain))
            .add({viewerIdentity().publicKeyHash(), std::string(viewerName), std::nullopt, identity::Date::now()});

        host = std::make_unique<HostProgram>(programEnvironment(), hostOutput());
        ASSERT_GT(host->pid(), 0) << "could not start " << AMBERGLADE_HOST_PROGRAM;
        // Any free port when the usual one is taken, so the test asks the system rather than assuming.
        eventuallyAtEase(
            [&] {
                const auto ports = wildcardUdpPortsOf(host->pid());
                if (!ports.empty()) port = ports.front();
                return port != 0 || !host->isRunning();
            },
            20s);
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

    // Nothing inherited: no session bus, system bus, sound server, keychain or Downloads folder of this
    // computer's user reaches the program, and with no system bus it advertises itself nowhere.
    std::vector<std::string> programEnvironment() const {
        const char* path = std::getenv("PATH");
        const fs::path root = folder.path();
        return {
            "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "DISPLAY=" + xServer->display(),
            "QT_QPA_PLATFORM=xcb",
            "LANG=C.UTF-8",
            "HOME=" + home().string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + configHome().string(),
            "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
            "AMBERGLADE_KEYCHAIN_DIR=" + keychainRoot().string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-session-bus").string(),
            // Nor can it mute this computer's sound: it reaches only the test's own sound server, if any.
            "PULSE_SERVER=" + soundServer.value_or("unix:" + (root / "no-sound-server").string()),
            // The program ends with _Exit by design, leaving its objects to the process's end.
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1",
        };
    }

    fs::path home() const { return folder.path() / "home"; }
    fs::path configHome() const { return folder.path() / "config"; }
    fs::path keychainRoot() const { return folder.path() / "keychain"; }
    fs::path downloads() const { return home() / "Downloads"; }
    fs::path hostOutput() const { return folder.path() / "host.log"; }

    fs::path viewerFile(const std::string& name, const Bytes& content) const {
        const fs::path path = folder.path() / "viewer" / name;
        writeFile(path, content);
        return path;
    }

    fs::path settingsFile() const { return configHome() / "amberglade" / "settings.json"; }

    TemporaryFolder folder{"amberglade-program"};
    std::optional<std::string> soundServer;
    std::unique_ptr<PrivateXServer> xServer;
    Bytes hostKeyHash;
    std::unique_ptr<HostProgram> host;
    std::uint16_t port = 0;
    Runtime runtime{Runtime::Options{2}};
    SerialQueue queue{"com.brel.amberglade.test.viewer", runtime};
    std::unique_ptr<TrustedViewer> viewer;

private:
    void makeFolders() const {
        for (const auto& made : {home(), downloads(), folder.path() / "data", configHome(), folder.path() / "viewer"}) {
            fs::create_directories(made);
        }
        // The runtime folder must be closed to others, or the host will not keep its lock there.
        fs::create_directory(folder.path() / "runtime");
        ::chmod((folder.path() / "runtime").c_str(), 0700);
        // Where desktops name the Downloads folder.
        std::ofstream(configHome() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    }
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

    const fs::path saved = fs::canonical(downloads());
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
    const fs::path secondOutput = folder.path() / "second.log";
    HostProgram second(programEnvironment(), secondOutput);
    const auto secondEnd = second.waitForExit(10s);
    ASSERT_TRUE(secondEnd) << "a second host kept running:\n" << lastPartOf(secondOutput);
    EXPECT_EQ(describeWaitStatus(*secondEnd), "exit status 0") << lastPartOf(secondOutput);

    EXPECT_TRUE(host->isRunning());
    EXPECT_TRUE(viewer->pingAnswered(0x7000'0001)) << "the first host stopped answering its Viewer";
    EXPECT_FALSE(viewer->isClosed());

    host->terminate();
    const auto end = host->waitForExit(10s);
    ASSERT_TRUE(end) << "the host did not end on SIGTERM";
    EXPECT_EQ(describeWaitStatus(*end), "exit status 0");
}

// The host with a sound server of the test's own, whose sinks it may mute.
class HostProgramWithSoundTest : public HostProgramTest {
protected:
    void SetUp() override {
        std::string whyNot;
        sound = PrivatePulseAudio::start(whyNot);
        if (!sound) GTEST_SKIP() << "No private PulseAudio: " << whyNot;
        soundServer = std::getenv("PULSE_SERVER");
        HostProgramTest::SetUp();
    }

    // The outputs the host has muted and not given back yet, as its settings keep them.
    std::optional<nlohmann::json> mutedOutputs() const {
        std::ifstream in(settingsFile());
        if (!in) return std::nullopt;
        const auto settings = nlohmann::json::parse(in, nullptr, false);
        if (!settings.is_object() || !settings.contains("mutedOutputs")) return std::nullopt;
        return settings["mutedOutputs"];
    }

    std::unique_ptr<PrivatePulseAudio> sound;
};

TEST_F(HostProgramWithSoundTest, ASinkMutedForAViewerIsGivenBackByTheNextStartAfterACrash) {
    viewer->send(MuteMac{true});
    ASSERT_TRUE(eventuallyAtEase([&] { return sound->sinkMuted("first") == std::optional<bool>(true); }))
        << "the Viewer's mute never reached the default output";
    EXPECT_EQ(mutedOutputs(), nlohmann::json::array({"first"}));

    ::kill(host->pid(), SIGKILL);
    ASSERT_TRUE(host->waitForExit(10s));
    viewer.reset();
    EXPECT_EQ(sound->sinkMuted("first"), std::optional<bool>(true)) << "nothing but the next start gives it back";

    host = std::make_unique<HostProgram>(programEnvironment(), folder.path() / "restarted.log");
    EXPECT_TRUE(eventuallyAtEase([&] { return sound->sinkMuted("first") == std::optional<bool>(false); }))
        << lastPartOf(folder.path() / "restarted.log");
    EXPECT_TRUE(eventuallyAtEase([&] { return !mutedOutputs(); })) << "the record outlived the restore";
}

}  // namespace
}  // namespace amberglade::testing

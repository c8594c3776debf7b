// The share program as a file manager starts it, against the real host on the test's own X server
// and in folders of the test's own: with a Viewer connected the files and a zipped folder are
// offered to it and the program ends by itself; with none the window says so and stays open.

#include "BoundUdpPorts.h"
#include "HostProgram.h"
#include "PrivateXServer.h"
#include "TemporaryFolder.h"
#include "TrustedViewer.h"

#include "amberglade/core/NamedBoard.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/IdentityStore.h"
#include "amberglade/identity/P256PrivateKey.h"
#include "amberglade/identity/TrustStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

namespace amberglade::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

constexpr std::string_view hostIdentityService = "com.brel.amberglade.host.identity";
constexpr std::string_view hostTrustService = "com.brel.amberglade.host.trust";
constexpr std::string_view viewerName = "Share Test iPad";
constexpr const char* requestBoard = "com.brel.amberglade.host.share.request";
constexpr const char* replyBoard = "com.brel.amberglade.host.share.reply";
constexpr xcb_keysym_t returnKeysym = 0xff0d;

const identity::DeviceIdentity& viewerIdentity() {
    static const identity::DeviceIdentity identity(identity::P256PrivateKey::generateCompactRepresentable(), "Viewer");
    return identity;
}

bool eventuallyAtEase(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    return eventually(
        [&] {
            if (condition()) return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        timeout);
}

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "(no output)";
}

// The share program as a child of the test, given the shared items as arguments like a file
// manager's "Open With"; SIGKILLed if it still runs when the object goes. Test thread only.
class ShareProgram {
public:
    ShareProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const fs::path& output) {
        std::vector<std::string> all{AMBERGLADE_SHARE_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid_, all.front().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ShareProgram() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ShareProgram(const ShareProgram&) = delete;
    ShareProgram& operator=(const ShareProgram&) = delete;

    pid_t pid() const { return pid_; }
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        eventuallyAtEase(
            [&] {
                int status = 0;
                if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_.has_value();
            },
            timeout);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Types keys into the X server as a user would, through XTEST.
class XKeyboard {
public:
    explicit XKeyboard(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~XKeyboard() { xcb_disconnect(connection_); }
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    // The top-level window of process `pid` that is on screen now, if any. The host shows windows
    // of its own on the same server.
    std::optional<xcb_window_t> shownWindowOf(pid_t pid) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
        if (!tree) return std::nullopt;
        std::optional<xcb_window_t> found;
        const auto* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && pidOf(children[i]) == pid) {
                found = children[i];
            }
            std::free(attributes);
        }
        std::free(tree);
        return found;
    }

    // Gives `window` the keyboard, as clicking into it would, and presses and releases the key.
    bool press(xcb_window_t window, xcb_keysym_t keysym) {
        const auto keycode = keycodeOf(keysym);
        if (!keycode) return false;
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, *keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        return xcb_flush(connection_) > 0;
    }

private:
    std::optional<std::uint32_t> pidOf(xcb_window_t window) {
        constexpr std::string_view name = "_NET_WM_PID";
        auto* atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 1, name.size(), name.data()), nullptr);
        if (!atom) return std::nullopt;
        auto* property = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::free(atom);
        std::optional<std::uint32_t> pid;
        if (property && xcb_get_property_value_length(property) == 4) {
            pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(property));
        }
        std::free(property);
        return pid;
    }

    std::optional<xcb_keycode_t> keycodeOf(xcb_keysym_t keysym) {
        const auto* setup = xcb_get_setup(connection_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* mapping = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
        if (!mapping) return std::nullopt;
        std::optional<xcb_keycode_t> found;
        const auto* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
        for (int i = 0; i < count * mapping->keysyms_per_keycode && !found; ++i) {
            if (keysyms[i] == keysym) found = xcb_keycode_t(setup->min_keycode + i / mapping->keysyms_per_keycode);
        }
        std::free(mapping);
        return found;
    }

    xcb_connection_t* connection_;
};

class ShareProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        xServer = PrivateXServer::start(1280, 800, whyNot);
        if (!xServer) GTEST_SKIP() << "No private X server: " << whyNot;
        for (const auto& made : {home() / "Downloads", folder.path() / "data", folder.path() / "config",
                                 shared() / "Photos"}) {
            fs::create_directories(made);
        }
        fs::create_directory(runtime());
        ::chmod(runtime().c_str(), 0700);
        std::ofstream(shared() / "a.txt") << "a text shared from the file manager\n";
        std::ofstream(shared() / "Photos" / "beach.jpg") << "not really a picture";

        const identity::Keychain keychain(folder.path() / "keychain");
        hostKeyHash = identity::IdentityStore::loadOrCreate(hostIdentityService, "Amberglade Host", keychain)
                          .publicKeyHash();
        identity::TrustStore(identity::TrustStore::Storage::keychain(std::string(hostTrustService), keychain))
            .add({viewerIdentity().publicKeyHash(), std::string(viewerName), std::nullopt, identity::Date::now()});

        host = std::make_unique<HostProgram>(environment(), folder.path() / "host.log");
        ASSERT_GT(host->pid(), 0) << "could not start " << AMBERGLADE_HOST_PROGRAM;
        eventuallyAtEase(
            [&] {
                const auto ports = wildcardUdpPortsOf(host->pid());
                if (!ports.empty()) port = ports.front();
                return port != 0 || !host->isRunning();
            },
            20s);
        ASSERT_NE(port, 0) << "the host never listened";
    }

    void TearDown() override {
        viewer.reset();
        if (HasFailure()) {
            std::cerr << "--- the host's output ---\n" << contentOf(folder.path() / "host.log") << "\n--- the share "
                      << "program's output ---\n" << contentOf(shareOutput()) << "\n--- end ---\n";
        }
        host.reset();
        queue.sync([] {});
        runtime_.io().stop();
    }

    std::vector<std::string> environment() const {
        const char* path = std::getenv("PATH");
        const fs::path root = folder.path();
        return {
            "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "DISPLAY=" + xServer->display(),
            "QT_QPA_PLATFORM=xcb",
            "LANG=C.UTF-8",
            "HOME=" + home().string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(),
            "XDG_RUNTIME_DIR=" + runtime().string(),
            "AMBERGLADE_KEYCHAIN_DIR=" + (root / "keychain").string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-session-bus").string(),
            "PULSE_SERVER=unix:" + (root / "no-sound-server").string(),
            // Both programs end with exit() from the Qt loop or _Exit, leaving Qt's objects to the end.
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1",
        };
    }

    void connectViewer() {
        viewer = std::make_unique<TrustedViewer>(viewerIdentity(), hostKeyHash, port, queue);
        ASSERT_TRUE(viewer->greet(std::string(viewerName))) << "the host did not take the Viewer as paired";
    }

    // Starts the share program with a.txt and the Photos folder and presses Send with Return.
    std::unique_ptr<ShareProgram> shareAndPressSend() {
        auto program = std::make_unique<ShareProgram>(
            std::vector<std::string>{(shared() / "a.txt").string(), "file://" + (shared() / "Photos").string()},
            environment(), shareOutput());
        EXPECT_GT(program->pid(), 0) << "could not start " << AMBERGLADE_SHARE_PROGRAM;
        pressReturnInTheWindow(program->pid());
        // Send clears the request board and writes the request: two changes, whoever reads it first.
        EXPECT_TRUE(eventuallyAtEase([&] { return requestChanges() >= 2; }, 5s)) << "Send was never pressed";
        return program;
    }

    void pressReturnInTheWindow(pid_t program) {
        XKeyboard keyboard(xServer->display());
        std::optional<xcb_window_t> window;
        ASSERT_TRUE(eventuallyAtEase([&] { return (window = keyboard.shownWindowOf(program)).has_value(); }))
            << "the share program showed no window";
        // Qt takes the keyboard once the window is mapped and focused; let it settle.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(keyboard.press(*window, returnKeysym));
    }

    std::int64_t requestChanges() const {
        try {
            return NamedBoard(requestBoard, runtime()).changeCount();
        } catch (const NamedBoard::BoardError&) {
            return 0;
        }
    }

    // The host's reply, as the share program reads it.
    std::optional<std::string> reply() const {
        try {
            return NamedBoard(replyBoard, runtime()).string("text/plain;charset=utf-8");
        } catch (const NamedBoard::BoardError&) {
            return std::nullopt;
        }
    }

    fs::path home() const { return folder.path() / "home"; }
    fs::path runtime() const { return folder.path() / "runtime"; }
    fs::path shared() const { return folder.path() / "shared"; }
    fs::path shareOutput() const { return folder.path() / "share.log"; }

    TemporaryFolder folder{"amberglade-share-program"};
    std::unique_ptr<PrivateXServer> xServer;
    Bytes hostKeyHash;
    std::unique_ptr<HostProgram> host;
    std::uint16_t port = 0;
    Runtime runtime_{Runtime::Options{2}};
    SerialQueue queue{"com.brel.amberglade.test.viewer", runtime_};
    std::unique_ptr<TrustedViewer> viewer;
};

TEST_F(ShareProgramTest, WithAViewerConnectedTheFilesAreOfferedAndTheProgramEndsByItself) {
    connectViewer();
    auto program = shareAndPressSend();
    const auto end = program->waitForExit(15s);
    ASSERT_TRUE(end) << "the share program is still open; the host's reply: "
                     << reply().value_or("(none: is the host answering share requests?)");
    EXPECT_EQ(describeWaitStatus(*end), "exit status 0") << contentOf(shareOutput());

    std::vector<FileOffer> offers;
    ASSERT_TRUE(eventuallyAtEase([&] { return !(offers = viewer->received<FileOffer>()).empty(); }))
        << "the Viewer was offered nothing";
    std::vector<std::string> names;
    for (const auto& item : offers.front().items) names.push_back(item.name);
    EXPECT_THAT(names, UnorderedElementsAre("a.txt", "Photos.zip"));
    const auto answer = reply();
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, ::testing::EndsWith("\nsent\n" + std::string(viewerName)));
}

TEST_F(ShareProgramTest, WithNoViewerTheWindowSaysSoAndStaysOpenUntilOk) {
    auto program = shareAndPressSend();
    ASSERT_TRUE(eventuallyAtEase([&] { return reply().has_value(); }, 10s))
        << "the host never answered the share request (is it answering share requests?)";
    EXPECT_THAT(*reply(), ::testing::EndsWith("\nnone\n"));
    EXPECT_FALSE(program->waitForExit(4500ms)) << "it must wait for the user's OK";

    pressReturnInTheWindow(program->pid());
    const auto end = program->waitForExit(10s);
    ASSERT_TRUE(end);
    EXPECT_EQ(describeWaitStatus(*end), "exit status 1") << "OK cancels the share";
}

}  // namespace
}  // namespace amberglade::testing

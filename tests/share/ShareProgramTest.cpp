// The share program as a file manager starts it, against the real host on the test's own X server
// and in folders of the test's own: with a Viewer connected the files and a zipped folder are
// offered to it and the program ends by itself; with none, or when nothing could be offered, the
// window says so and stays open.

#include "HelperMissing.h"
#include "IsolatedHost.h"
#include "PrivateXServer.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "TrustedViewer.h"

#include "amberglade/core/NamedBoard.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/P256PrivateKey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <fstream>
#include <iostream>

namespace amberglade::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

constexpr std::string_view viewerName = "Share Test iPad";
constexpr const char* requestBoard = "com.brel.amberglade.host.share.request";
constexpr const char* replyBoard = "com.brel.amberglade.host.share.reply";
constexpr xcb_keysym_t returnKeysym = 0xff0d;
// Every wait below ends with what it waits for; past this long a program counts as hung. With every
// core busy, the sanitized programs take many times as long as on an idle machine.
constexpr auto hung = 120s;

const identity::DeviceIdentity& viewerIdentity() {
    static const identity::DeviceIdentity identity(identity::P256PrivateKey::generateCompactRepresentable(), "Viewer");
    return identity;
}

// The test's view of its X server: the windows programs show there, and events it sends them.
class XDesktop {
public:
    explicit XDesktop(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~XDesktop() { xcb_disconnect(connection_); }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // The top-level window of process `pid` that is on screen now, if any. The host shows windows
    // of its own on the same server.
    std::optional<xcb_window_t> shownWindowOf(pid_t pid) {
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, rootWindow()), nullptr);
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

    // Presses and releases the key in `window` itself, so that no other window can take the press:
    // the host shows its own on this server whenever it likes, and may take the keyboard.
    bool press(xcb_window_t window, xcb_keysym_t keysym) {
        const auto keycode = keycodeOf(keysym);
        if (!keycode) return false;
        for (const std::uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
            xcb_key_press_event_t key{};
            key.response_type = type;
            key.detail = *keycode;
            key.time = XCB_CURRENT_TIME;
            key.root = rootWindow();
            key.event = window;
            key.child = XCB_NONE;
            key.same_screen = 1;
            const std::uint32_t mask = type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE;
            xcb_send_event(connection_, 0, window, mask, reinterpret_cast<const char*>(&key));
        }
        return xcb_flush(connection_) > 0;
    }

    // Asks `window` to close, as its title-bar button would through a window manager.
    bool close(xcb_window_t window) {
        const auto protocols = atom("WM_PROTOCOLS");
        const auto deleteWindow = atom("WM_DELETE_WINDOW");
        if (!protocols || !deleteWindow) return false;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = *protocols;
        message.data.data32[0] = *deleteWindow;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        return xcb_flush(connection_) > 0;
    }

private:
    xcb_window_t rootWindow() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

    std::optional<std::uint32_t> pidOf(xcb_window_t window) {
        const auto pidAtom = atom("_NET_WM_PID");
        if (!pidAtom) return std::nullopt;
        auto* property = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, *pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<std::uint32_t> pid;
        if (property && xcb_get_property_value_length(property) == 4) {
            pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(property));
        }
        std::free(property);
        return pid;
    }

    std::optional<xcb_atom_t> atom(std::string_view name) {
        auto* reply =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, name.size(), name.data()), nullptr);
        if (!reply) return std::nullopt;
        const xcb_atom_t found = reply->atom;
        std::free(reply);
        return found;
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
        if (!xServer) HELPER_MISSING() << "No private X server: " << whyNot;
        host = std::make_unique<IsolatedHost>(folder.path(), xServer->display());
        host->hasRuntimeFolder = hasRuntimeFolder;
        fs::create_directories(shared() / "Photos");
        std::ofstream(shared() / "a.txt") << "a text shared from the file manager\n";
        std::ofstream(shared() / "Photos" / "beach.jpg") << "not really a picture";
        hostKeyHash = host->pairViewer(viewerIdentity(), std::string(viewerName));
        port = host->launch(folder.path() / "host.log");
        ASSERT_NE(port, 0) << "the host never listened";
    }

    void TearDown() override {
        viewer.reset();
        if (HasFailure()) {
            std::cerr << "--- the host's output ---\n"
                      << lastPartOf(folder.path() / "host.log") << "\n--- the share "
                      << "program's output ---\n"
                      << lastPartOf(shareOutput()) << "\n--- end ---\n";
        }
        host.reset();
        queue.sync([] {});
        runtime_.io().stop();
    }

    void connectViewer() {
        viewer = std::make_unique<TrustedViewer>(viewerIdentity(), hostKeyHash, port, queue);
        ASSERT_TRUE(viewer->greet(std::string(viewerName))) << "the host did not take the Viewer as paired";
    }

    // Starts the share program with a.txt and the Photos folder and presses Send with Return, once:
    // the window shows only once the files are read, ready to send.
    std::unique_ptr<ProgramUnderTest> shareAndPressSend() {
        auto program = std::make_unique<ProgramUnderTest>(
            AMBERGLADE_SHARE_PROGRAM,
            std::vector<std::string>{(shared() / "a.txt").string(), "file://" + (shared() / "Photos").string()},
            host->environment(), shareOutput());
        EXPECT_GT(program->pid(), 0) << "could not start " << AMBERGLADE_SHARE_PROGRAM;
        XDesktop desktop(xServer->display());
        std::optional<xcb_window_t> window;
        EXPECT_TRUE(
            eventuallyAtEase([&] { return (window = desktop.shownWindowOf(program->pid())).has_value(); }, hung))
            << "the share program showed no window";
        if (!window) return program;
        EXPECT_TRUE(desktop.press(*window, returnKeysym));
        // Send clears the request board and writes the request: two changes, whoever reads it first.
        EXPECT_TRUE(eventuallyAtEase([&] { return requestChanges() >= 2; }, hung)) << "Send was never pressed";
        return program;
    }

    // A board where the programs meet: in their runtime folder, or without one in their temporary
    // folder.
    NamedBoard board(const char* name) const {
        if (host->hasRuntimeFolder) return NamedBoard(name, host->runtime());
        ScopedEnvironment temporary("TMPDIR", host->temporary().string());
        ScopedEnvironment noRuntimeFolder("XDG_RUNTIME_DIR", std::nullopt);
        return NamedBoard(name);
    }

    std::int64_t requestChanges() const {
        try {
            return board(requestBoard).changeCount();
        } catch (const NamedBoard::BoardError&) {
            return 0;
        }
    }

    // The host's reply, as the share program reads it.
    std::optional<std::string> reply() const {
        try {
            return board(replyBoard).string("text/plain;charset=utf-8");
        } catch (const NamedBoard::BoardError&) {
            return std::nullopt;
        }
    }

    // The share went to the Viewer whole, and the program ended by itself.
    void expectOfferedAndEnded(ProgramUnderTest& program) {
        const auto end = program.waitForExit(hung);
        ASSERT_TRUE(end) << "the share program is still open; the host's reply: "
                         << reply().value_or("(none: is the host answering share requests?)");
        EXPECT_EQ(describeWaitStatus(*end), "exit status 0") << lastPartOf(shareOutput());

        std::vector<FileOffer> offers;
        ASSERT_TRUE(eventuallyAtEase([&] { return !(offers = viewer->received<FileOffer>()).empty(); }, hung))
            << "the Viewer was offered nothing";
        std::vector<std::string> names;
        for (const auto& item : offers.front().items) names.push_back(item.name);
        EXPECT_THAT(names, UnorderedElementsAre("a.txt", "Photos.zip"));
        const auto answer = reply();
        ASSERT_TRUE(answer);
        EXPECT_THAT(*answer, ::testing::EndsWith("\nsent\n" + std::string(viewerName)));
    }

    // The host answered with `answer` after the id, and the window waits for the user, whose
    // closing it cancels the share.
    void expectAnsweredAndLeftToTheUser(ProgramUnderTest& program, const std::string& answer) {
        ASSERT_TRUE(eventuallyAtEase([&] { return reply().has_value(); }, hung))
            << "the host never answered the share request (is it answering share requests?)";
        EXPECT_THAT(*reply(), ::testing::EndsWith("\n" + answer));
        const auto early = program.waitForExit(4500ms);
        EXPECT_FALSE(early) << "it must wait for the user's OK, but ended with "
                            << describeWaitStatus(early.value_or(0));

        XDesktop desktop(xServer->display());
        const auto window = desktop.shownWindowOf(program.pid());
        ASSERT_TRUE(window) << "the share window went away";
        ASSERT_TRUE(desktop.close(*window));
        const auto end = program.waitForExit(hung);
        ASSERT_TRUE(end) << "closing the window did not end the share program";
        EXPECT_EQ(describeWaitStatus(*end), "exit status 1") << "closing the window cancels the share";
    }

    fs::path shared() const { return folder.path() / "shared"; }
    fs::path shareOutput() const { return folder.path() / "share.log"; }

    TemporaryFolder folder{"amberglade-share-program"};
    // Set before SetUp runs.
    bool hasRuntimeFolder = true;
    std::unique_ptr<PrivateXServer> xServer;
    Bytes hostKeyHash;
    std::unique_ptr<IsolatedHost> host;
    std::uint16_t port = 0;
    Runtime runtime_{Runtime::Options{2}};
    SerialQueue queue{"com.brel.amberglade.test.viewer", runtime_};
    std::unique_ptr<TrustedViewer> viewer;
};

TEST_F(ShareProgramTest, WithAViewerConnectedTheFilesAreOfferedAndTheProgramEndsByItself) {
    connectViewer();
    auto program = shareAndPressSend();
    expectOfferedAndEnded(*program);
}

TEST_F(ShareProgramTest, WithNoViewerTheWindowSaysSoAndStaysOpenUntilClosed) {
    auto program = shareAndPressSend();
    expectAnsweredAndLeftToTheUser(*program, "none\n");
}

TEST_F(ShareProgramTest, WithoutADownloadsFolderNothingIsOfferedAndTheWindowSaysWhy) {
    // The host looks for the folder when the share comes, and it is still missing then.
    fs::remove_all(host->downloads());
    connectViewer();
    auto program = shareAndPressSend();
    expectAnsweredAndLeftToTheUser(
        *program, "failed\n" + std::string(viewerName) + " can't receive files: this computer has no Downloads folder");
    EXPECT_TRUE(viewer->received<FileOffer>().empty());
}

// npm, run by a test tool into the same cache, leaves the host's cache folder open to others: the
// host makes it private again and folders still go.
TEST_F(ShareProgramTest, AFolderStillGoesAfterAToolOpenedTheHostsCacheFolderToOthers) {
    const fs::path cacheFolder = folder.path() / "cache" / "amberglade";
    fs::create_directories(cacheFolder / "tmp");
    for (const auto& opened : {cacheFolder, cacheFolder / "tmp"}) ::chmod(opened.c_str(), 0755);
    connectViewer();
    auto program = shareAndPressSend();
    expectOfferedAndEnded(*program);
    EXPECT_EQ(fs::status(cacheFolder).permissions(), fs::perms::owner_all);
}

// Where the session sets no XDG_RUNTIME_DIR, the host and the share program meet in a folder of
// theirs in the temporary folder.
class ShareProgramWithoutRuntimeFolderTest : public ShareProgramTest {
protected:
    ShareProgramWithoutRuntimeFolderTest() { hasRuntimeFolder = false; }
};

TEST_F(ShareProgramWithoutRuntimeFolderTest, TheHostStillAnswers) {
    auto program = shareAndPressSend();
    expectAnsweredAndLeftToTheUser(*program, "none\n");
}

}  // namespace
}  // namespace amberglade::testing

/*
 * Runs the local input block against a real X server and checks that the computer's own keyboard
 * and mouse fall silent while injected input still arrives. The fixture starts an outer X server,
 * shows Xephyr in it, and points DISPLAY at Xephyr, so that the block and the test window both
 * work on the nested server. Input posted on the outer server plays the part of the hardware, and
 * XTest input on the nested one plays the Viewer. Results are read from outside the block: from
 * window events, from what xinput prints, from the restore record on the nested server and from
 * the security log. The last two tests need no server; they cover a start without a display and
 * the encoding of the record.
 */
#include "HelperMissing.h"
#include "amberglade/core/Log.h"
#include "amberglade/desktop/LocalInputBlock.h"
#include "amberglade/desktop/PrivacyRestore.h"
#include "privacy/InputRecord.h"
#include "privacy/RestoreRecords.h"
#include "x11/XTestInputDevice.h"

#include "ChildProcess.h"
#include "Eventually.h"
#include "PrivateXServer.h"
#include "ScopedEnvironment.h"
#include "X11TestClient.h"
#include "XServerProcess.h"

#include <xcb/xtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <regex>

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;
using namespace amberglade::desktop;

// The X server gives its built-in master pointer and keyboard the ids 2 and 3. Devices attached by
// default hang under these, so attachment() results are compared with them.
constexpr xcb_input_device_id_t masterPointer = 2;
constexpr xcb_input_device_id_t masterKeyboard = 3;
constexpr std::uint8_t keycodeA = 38;    // the X keycode of the A key (evdev 30, plus 8)
// XTestInputDevice::key takes evdev codes, while keycodeA goes straight into an X request and
// already includes the offset of 8. This key reaches the server as keycode 48 + 8 = 56.
constexpr std::uint16_t evdevKeyB = 48;  // KEY_B
// Keysyms of Latin-1 characters equal their code points: 0x62 is b and 0xe9 is é.
constexpr std::uint32_t keysymB = 0x62;
constexpr std::uint32_t keysymEacute = 0xe9;
// The layout's EuroSign, or the character keysym (code point plus 0x1000000) of a temporary key.
constexpr std::uint32_t keysymEuroSign = 0x20ac;
constexpr std::uint32_t keysymEuroCharacter = 0x10020ac;

// Pointer motion and window events do not count, so a wait with this filter can stay empty
// although the window still receives other events.
bool isKeyOrButton(const SeenEvent& event) {
    return event.type == XCB_KEY_PRESS || event.type == XCB_KEY_RELEASE || event.type == XCB_BUTTON_PRESS ||
           event.type == XCB_BUTTON_RELEASE;
}

// Xephyr showing a nested X server in a window of the outer Xvfb. Xvfb's own devices never send anything, but Xephyr's
// do: input posted through XTest on the outer server over Xephyr's window reaches the nested server through its "Xephyr
// virtual keyboard" and "mouse", which stand for this computer's hardware.
class NestedXServer {
public:
    // Returns null when Xephyr does not start; the caller then reports whyNot. On success the
    // returned object owns the process.
    static std::unique_ptr<NestedXServer> start(const std::string& outerDisplay, std::string& whyNot) {
        const std::string environment = "DISPLAY=" + outerDisplay;
        // Xephyr's whole environment is this one variable, which makes it open its window on the
        // outer server. The pointer refers into the string above, so that string has to live until
        // the call returns.
        std::vector<char*> env{const_cast<char*>(environment.c_str()), nullptr};
        const auto server = startXServerProcess(
            {"Xephyr", "-displayfd", "3", "-screen", "800x600", "-noreset", "-nolisten", "tcp"}, env.data(), whyNot);
        if (!server) return nullptr;
        // The constructor is private, which std::make_unique could not reach.
        return std::unique_ptr<NestedXServer>(new NestedXServer(server->display, server->pid));
    }
    ~NestedXServer() { endProcess(pid_); }

    const std::string& display() const { return display_; }

private:
    NestedXServer(std::string display, pid_t pid) : display_(std::move(display)), pid_(pid) {}

    std::string display_;
    pid_t pid_;
};

// What `xinput` prints on the nested server: the independent reader of the device tree.
std::string xinput(const std::string& display, const std::string& arguments) {
    // The arguments pass through a shell, so a device name with spaces needs its own quotes.
    // Errors are discarded: a failed command yields an empty string, which the helpers of the
    // fixture turn into 0 or -1.
    const std::string command = "DISPLAY=" + display + " xinput " + arguments + " 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
        ::pclose(pipe);
    }
    return output;
}

// Counts threads of this process by the name the kernel keeps for them, which holds at most 15
// characters. A longer name would never match; "amb.input-block" has exactly 15.
int threadsNamed(const std::string& name) {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* task = ::readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
            std::string line;
            // A thread that ends between the listing and this read leaves nothing to read and is
            // not counted.
            if (std::getline(comm, line) && line == name) ++count;
        }
        ::closedir(tasks);
    }
    return count;
}

// Keeps the order of logging and drops other categories, so that tests can compare the whole list.
std::vector<std::string> securityMessages() {
    std::vector<std::string> messages;
    for (const LogRecord& record : Log::recorded()) {
        if (record.category == Log::security().category()) messages.push_back(record.message);
    }
    return messages;
}

class LocalInputBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        outer = PrivateXServer::start(1024, 768, whyNot);
        if (!outer) HELPER_MISSING() << whyNot;
        nested = NestedXServer::start(outer->display(), whyNot);
        if (!nested) HELPER_MISSING() << whyNot;
        // Has to happen before the test window and a block are created, because both find their
        // server through DISPLAY.
        nestedDisplay.emplace("DISPLAY", nested->display());
        outerConnection = xcb_connect(outer->display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(outerConnection), 0);
        nestedConnection = xcb_connect(nested->display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(nestedConnection), 0);
        window = std::make_unique<X11TestClient>();
        ASSERT_TRUE(window->connected());
        ASSERT_TRUE(window->openWindow());
        keyboard = deviceID("Xephyr virtual keyboard");
        mouse = deviceID("Xephyr virtual mouse");
        ASSERT_NE(keyboard, 0);
        ASSERT_NE(mouse, 0);
        // Proves that the simulated hardware works before a test relies on its silence. Without
        // this, a check that nothing arrives would also pass if Xephyr never forwarded anything.
        // Each attempt posts the input anew.
        ASSERT_TRUE(eventually([&] { return outerInputArrives(); }, 5s)) << "Xephyr passes on no input";
    }

    void TearDown() override {
        // Either connection is still null when SetUp ended before opening it.
        if (outerConnection != nullptr) xcb_disconnect(outerConnection);
        if (nestedConnection != nullptr) xcb_disconnect(nestedConnection);
    }

    // Gives 0 when no device has this name, which is no valid id for a single device. The number
    // is followed by a newline, where stoi stops.
    int deviceID(const std::string& name) const {
        const std::string id = xinput(nested->display(), "list --id-only '" + name + "'");
        return id.empty() ? 0 : std::stoi(id);
    }

    // "Device Enabled" as `xinput` reads it: 1, 0, or -1 when it could not tell.
    int enabledFlag(int device) const {
        const std::string properties = xinput(nested->display(), "list-props " + std::to_string(device));
        std::smatch match;
        // The number in parentheses is the property's atom, which differs between servers. From
        // "Device Enabled (152): 1" the group captures the 1.
        if (!std::regex_search(properties, match, std::regex(R"(Device Enabled \(\d+\):\s*(\d))"))) return -1;
        return std::stoi(match[1]);
    }

    // The master `xinput` shows the device attached to; 0 when floating, -1 when it could not tell.
    int attachment(int device) const {
        const std::string tree = xinput(nested->display(), "list");
        std::smatch match;
        // Requiring the bracket right after the id keeps id=1 from matching id=12. For "id=6
        // [slave keyboard (3)]" the second group is 3; for "[floating slave]" it stays unmatched,
        // which gives 0.
        const std::regex line("id=" + std::to_string(device) + R"(\s*\[(slave\s+\w+\s+\((\d+)\)|floating slave)\])");
        if (!std::regex_search(tree, match, line)) return -1;
        return match[2].matched ? std::stoi(match[2]) : 0;
    }

    // A key press and a click through the outer server's XTest over Xephyr's window: what the nested server takes for
    // this computer's own keyboard and mouse.
    void pressOuterKeyAndButton() {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(outerConnection)).data->root;
        // Moves the pointer to an absolute position over Xephyr's window first, so that the click
        // lands there.
        xcb_test_fake_input(outerConnection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, 200, 200, 0);
        xcb_test_fake_input(outerConnection, XCB_KEY_PRESS, keycodeA, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(outerConnection, XCB_KEY_RELEASE, keycodeA, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(outerConnection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(outerConnection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
        // No reply is awaited, so without the flush the requests could stay in xcb's buffer.
        xcb_flush(outerConnection);
    }

    bool outerInputArrives() {
        // Events left from an earlier attempt must not count as the answer to this one.
        window->clearEvents();
        pressOuterKeyAndButton();
        const auto seen = window->waitForEvents(
            2,
            [](const SeenEvent& event) {
                return (event.type == XCB_KEY_PRESS && event.detail == keycodeA) ||
                       (event.type == XCB_BUTTON_PRESS && event.detail == 1);
            },
            1s);
        return seen.size() >= 2;
    }

    // Members are destroyed in reverse order: the window goes first, then DISPLAY gets its old
    // value back, then Xephyr ends, and last the outer server it is shown on. Reordering them
    // would pull a server away from under its client.
    std::unique_ptr<PrivateXServer> outer;
    std::unique_ptr<NestedXServer> nested;
    std::optional<ScopedEnvironment> nestedDisplay;
    xcb_connection_t* outerConnection = nullptr;
    xcb_connection_t* nestedConnection = nullptr;
    std::unique_ptr<X11TestClient> window;
    int keyboard = 0;
    int mouse = 0;
};

TEST_F(LocalInputBlockTest, stillsThisComputersInputWhileTheViewersInjectedInputPasses) {
    const auto block = makeXInputBlock();
    ASSERT_TRUE(block->start());

    window->clearEvents();
    pressOuterKeyAndButton();
    // Xephyr hands a disabled device's events on once it is enabled again, so absence is only asserted while the block
    // holds.
    EXPECT_TRUE(window->waitForEvents(1, isKeyOrButton, 300ms).empty());

    // Sends B where the simulated hardware sends A, so a hardware key that slipped through would
    // show as a wrong first press.
    XTestInputDevice injected;
    injected.key(evdevKeyB, true);
    injected.key(evdevKeyB, false);
    injected.type(U"é€");
    injected.button(MouseButton::left, true);
    injected.button(MouseButton::left, false);
    // Releases are filtered out, which leaves four presses in order: B, é, € and the left button.
    const auto presses = window->waitForEvents(
        4, [](const SeenEvent& event) { return event.type == XCB_KEY_PRESS || event.type == XCB_BUTTON_PRESS; });
    ASSERT_EQ(presses.size(), 4u);
    EXPECT_EQ(window->keysym(presses[0].detail, 0), keysymB);
    // The keycode alone does not tell the character. With Shift held and a second symbol on the
    // key, that symbol counts, otherwise the first.
    const auto typed = [&](const SeenEvent& press) {
        const std::uint32_t first = window->keysym(press.detail, 0);
        const std::uint32_t shifted = window->keysym(press.detail, 1);
        return (press.state & XCB_MOD_MASK_SHIFT) != 0 && shifted != 0 ? shifted : first;
    };
    EXPECT_EQ(typed(presses[1]), keysymEacute);
    EXPECT_TRUE(typed(presses[2]) == keysymEuroSign || typed(presses[2]) == keysymEuroCharacter) << typed(presses[2]);
    EXPECT_EQ(presses[3].type, XCB_BUTTON_PRESS);

    block->stop();
    EXPECT_TRUE(eventually([&] { return outerInputArrives(); }, 5s));
}

TEST_F(LocalInputBlockTest, turnsOffExactlyThePhysicalDevicesAndGivesThemBackAsTheyWere) {
    const int xtestKeyboard = deviceID("Virtual core XTEST keyboard");
    const int xtestPointer = deviceID("Virtual core XTEST pointer");
    const auto block = makeXInputBlock();
    ASSERT_TRUE(block->start());

    EXPECT_EQ(enabledFlag(keyboard), 0);
    EXPECT_EQ(enabledFlag(mouse), 0);
    EXPECT_EQ(enabledFlag(xtestKeyboard), 1);
    EXPECT_EQ(enabledFlag(xtestPointer), 1);
    // A missing record becomes empty bytes, which the decoder rejects, so the assertion below
    // catches both a missing and a malformed record.
    const auto record = decodeInputRecord(readRecord(nestedConnection, "_AMBERGLADE_INPUT_RESTORE").value_or(Bytes{}));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->size(), 2u);

    // Turned back on by someone else while the block holds: off again at once.
    xinput(nested->display(), "enable " + std::to_string(keyboard));
    // The block reacts to the change on its own time, hence the wait.
    EXPECT_TRUE(eventually([&] { return enabledFlag(keyboard) == 0; }, 3s));

    // The checks that follow do not wait: the devices must be back and the record gone by the time
    // stop() returns.
    block->stop();
    EXPECT_EQ(enabledFlag(keyboard), 1);
    EXPECT_EQ(enabledFlag(mouse), 1);
    EXPECT_EQ(attachment(keyboard), masterKeyboard);
    EXPECT_EQ(attachment(mouse), masterPointer);
    EXPECT_FALSE(readRecord(nestedConnection, "_AMBERGLADE_INPUT_RESTORE").has_value());
}

TEST_F(LocalInputBlockTest, leavesOffADeviceTheUserHadTurnedOffAndKeepsAFloatingOneFloating) {
    xinput(nested->display(), "disable " + std::to_string(mouse));
    // Floating means attached to no master, yet the device is still enabled, so the block has to
    // turn it off like an attached one.
    xinput(nested->display(), "float " + std::to_string(keyboard));
    ASSERT_EQ(enabledFlag(mouse), 0);
    ASSERT_EQ(attachment(keyboard), 0);
    const auto block = makeXInputBlock();
    ASSERT_TRUE(block->start());
    EXPECT_EQ(enabledFlag(keyboard), 0);

    block->stop();
    // The mouse was off before the block started, so giving things back must not turn it on.
    EXPECT_EQ(enabledFlag(mouse), 0);
    EXPECT_EQ(enabledFlag(keyboard), 1);
    EXPECT_EQ(attachment(keyboard), 0);
}

TEST_F(LocalInputBlockTest, startingTwiceRunsOneThreadAndStoppingWhenOffSaysNothing) {
    const auto block = makeXInputBlock();
    Log::startRecording();
    // Nothing was started yet, so this stop must neither fail nor log.
    block->stop();
    EXPECT_TRUE(securityMessages().empty());

    EXPECT_TRUE(block->start());
    EXPECT_TRUE(block->start());
    EXPECT_EQ(threadsNamed("amb.input-block"), 1);
    block->stop();
    block->stop();
    EXPECT_EQ(threadsNamed("amb.input-block"), 0);
    // Two starts and two stops may log only one message each: the repeated calls change nothing.
    const std::vector<std::string> expected{"Keeping this computer's own keyboard and mouse still for Privacy Mode",
                                            "Gave this computer its keyboard and mouse back"};
    EXPECT_EQ(securityMessages(), expected);
    Log::stopRecording();
}

// What a host that died with the block active leaves behind, and what the restore makes of it.
TEST_F(LocalInputBlockTest, aLeftoverRecordGivesTheDevicesBackWhereTheyWere) {
    struct Case {
        const char* name;
        bool keyboardWasFloating;
    };
    for (const Case& leftover : {Case{"attached", false}, Case{"floating", true}}) {
        SCOPED_TRACE(leftover.name);
        // Both cases go through the same steps and differ only in the master written to the
        // record, so the different attachment expected below can come only from there.
        const xcb_input_device_id_t keyboardMaster =
            leftover.keyboardWasFloating ? BlockedDevice::floating : masterKeyboard;
        const std::vector<BlockedDevice> devices{{static_cast<xcb_input_device_id_t>(keyboard), keyboardMaster},
                                                 {static_cast<xcb_input_device_id_t>(mouse), masterPointer}};
        ASSERT_TRUE(writeRecord(nestedConnection, "_AMBERGLADE_INPUT_RESTORE", encodeInputRecord(devices)));
        xinput(nested->display(), "disable " + std::to_string(keyboard));
        xinput(nested->display(), "disable " + std::to_string(mouse));

        EXPECT_TRUE(restoreInputRecord(nestedConnection));
        EXPECT_EQ(enabledFlag(keyboard), 1);
        EXPECT_EQ(enabledFlag(mouse), 1);
        EXPECT_EQ(attachment(keyboard), leftover.keyboardWasFloating ? 0 : masterKeyboard);
        EXPECT_EQ(attachment(mouse), masterPointer);
        // The first restore uses the record up, so a second finds nothing to do.
        EXPECT_FALSE(restoreInputRecord(nestedConnection));

        // Undoes the floating, so that one case does not shape the next.
        xinput(nested->display(), "reattach " + std::to_string(keyboard) + " " + std::to_string(masterKeyboard));
    }
}

// A block started over a record nobody restored must not write the dead run's devices out of it.
TEST_F(LocalInputBlockTest, aNewBlockGivesBackWhatADeadRunLeftOffToo) {
    // Only the mouse is in the old record. It is already off when the block starts, which by
    // itself looks like a device the user had turned off; the record is what tells the two apart.
    const std::vector<BlockedDevice> leftover{{static_cast<xcb_input_device_id_t>(mouse), masterPointer}};
    ASSERT_TRUE(writeRecord(nestedConnection, "_AMBERGLADE_INPUT_RESTORE", encodeInputRecord(leftover)));
    xinput(nested->display(), "disable " + std::to_string(mouse));

    const auto block = makeXInputBlock();
    ASSERT_TRUE(block->start());
    block->stop();
    EXPECT_EQ(enabledFlag(mouse), 1);
    EXPECT_EQ(attachment(mouse), masterPointer);
    EXPECT_EQ(enabledFlag(keyboard), 1);
}

// The privacy guard took a hung host for dead and gave the devices back from the record: they stay on,
// and the block, which now holds nothing, takes them again only when started again.
TEST_F(LocalInputBlockTest, devicesGivenBackFromOutsideStayOnUntilTheBlockStartsAgain) {
    const auto block = makeXInputBlock();
    ASSERT_TRUE(block->start());
    ASSERT_EQ(enabledFlag(keyboard), 0);
    Log::startRecording();

    // Plays the guard from within the test process, while the block's own thread is still running.
    EXPECT_TRUE(restoreLeftoverPrivacy().inputBlock);
    const std::string givenBack =
        "This computer's keyboard and mouse were given back from outside; the input block is off";
    // Waiting for the message comes before the checks on the devices: by then the block has
    // noticed the loss, and a block that turned them off again would be seen.
    EXPECT_TRUE(eventually(
        [&] {
            const auto messages = securityMessages();
            return std::find(messages.begin(), messages.end(), givenBack) != messages.end();
        },
        5s));
    Log::stopRecording();
    EXPECT_EQ(enabledFlag(keyboard), 1);
    EXPECT_EQ(enabledFlag(mouse), 1);
    EXPECT_FALSE(readRecord(nestedConnection, "_AMBERGLADE_INPUT_RESTORE").has_value());

    // start() has to work on a block that let go by itself, without a stop() in between, and write
    // a new record.
    EXPECT_TRUE(block->start());
    EXPECT_EQ(enabledFlag(keyboard), 0);
    EXPECT_TRUE(readRecord(nestedConnection, "_AMBERGLADE_INPUT_RESTORE").has_value());
    block->stop();
    EXPECT_EQ(enabledFlag(keyboard), 1);
    EXPECT_EQ(enabledFlag(mouse), 1);
}

TEST(LocalInputBlockWithoutXServerTest, refusesAndSaysSo) {
    // Without DISPLAY there is no server to connect to, so start() must return false and log the
    // refusal instead of claiming a block.
    ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
    const auto block = makeXInputBlock();
    Log::startRecording();
    EXPECT_FALSE(block->start());
    const auto messages = securityMessages();
    Log::stopRecording();
    EXPECT_EQ(messages, std::vector<std::string>{"The X server refused to keep this computer's own input still"});
}

TEST(InputRecordTest, readsBackWhatItWroteAndRejectsOtherBytes) {
    // The id 300 does not fit into one byte, so a record that kept only the low byte would read
    // back as 44. The floating entry checks that the mark for no master survives too.
    const std::vector<BlockedDevice> devices{{6, 3}, {7, BlockedDevice::floating}, {300, 2}};
    EXPECT_EQ(decodeInputRecord(encodeInputRecord(devices)), devices);
    // Rejected are an empty record, one with a different first byte, and one that ends in the
    // middle of a device.
    for (const Bytes& other : {Bytes{}, Bytes{2, 6, 0, 3, 0}, Bytes{1, 6, 0, 3}}) {
        EXPECT_FALSE(decodeInputRecord(other).has_value());
    }
}

}  // namespace
}  // namespace amberglade::testing

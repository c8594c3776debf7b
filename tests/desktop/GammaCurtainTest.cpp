#include "Eventually.h"
#include "HelperMissing.h"
#include "PrivateDummyXorg.h"
#include "PrivateXServer.h"
#include "amberglade/core/Log.h"
#include "amberglade/desktop/PrivacyCurtain.h"
#include "amberglade/desktop/PrivacyGuard.h"
#include "amberglade/desktop/PrivacyRestore.h"
#include "privacy/CurtainRecord.h"
#include "privacy/GammaCurtain.h"
#include "privacy/RestoreRecords.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace amberglade::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

struct Ramps {
    std::vector<std::uint16_t> red, green, blue;
    bool operator==(const Ramps&) const = default;
    bool isBlack() const {
        for (const auto* curve : {&red, &green, &blue})
            for (auto value : *curve)
                if (value != 0) return false;
        return true;
    }
};

// The test's own view of the X server, through plain xcb and independent of the curtain's code.
class TestClient {
public:
    TestClient() : connection_(xcb_connect(nullptr, nullptr)) {
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr),
            &std::free);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~TestClient() { xcb_disconnect(connection_); }

    xcb_connection_t* raw() const { return connection_; }

    // Every CRTC, active or not, with whether it shows a mode.
    std::vector<std::pair<xcb_randr_crtc_t, bool>> crtcs() const {
        Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
            xcb_randr_get_screen_resources_current_reply(
                connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr),
            &std::free);
        std::vector<std::pair<xcb_randr_crtc_t, bool>> all;
        const auto* ids = xcb_randr_get_screen_resources_current_crtcs(resources.get());
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
            Reply<xcb_randr_get_crtc_info_reply_t> info(
                xcb_randr_get_crtc_info_reply(connection_, xcb_randr_get_crtc_info(connection_, ids[i], 0), nullptr),
                &std::free);
            all.emplace_back(ids[i], info && info->mode != XCB_NONE);
        }
        return all;
    }

    std::vector<xcb_randr_crtc_t> activeCrtcs() const {
        std::vector<xcb_randr_crtc_t> active;
        for (auto [crtc, on] : crtcs())
            if (on) active.push_back(crtc);
        return active;
    }

    Ramps gamma(xcb_randr_crtc_t crtc) const {
        Reply<xcb_randr_get_crtc_gamma_reply_t> reply(
            xcb_randr_get_crtc_gamma_reply(connection_, xcb_randr_get_crtc_gamma(connection_, crtc), nullptr),
            &std::free);
        if (!reply) return {};
        auto curve = [](const std::uint16_t* values, int size) {
            return std::vector<std::uint16_t>(values, values + size);
        };
        return Ramps{curve(xcb_randr_get_crtc_gamma_red(reply.get()), reply->size),
                     curve(xcb_randr_get_crtc_gamma_green(reply.get()), reply->size),
                     curve(xcb_randr_get_crtc_gamma_blue(reply.get()), reply->size)};
    }

    void setGamma(xcb_randr_crtc_t crtc, const Ramps& ramps) const {
        std::free(xcb_request_check(
            connection_, xcb_randr_set_crtc_gamma_checked(connection_, crtc, ramps.red.size(), ramps.red.data(),
                                                          ramps.green.data(), ramps.blue.data())));
    }

    // The root window's pixels, as the Viewer's capture reads them.
    std::vector<std::uint8_t> capture() const {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        Reply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0,
                                              screen->width_in_pixels, screen->height_in_pixels, ~0U),
                                nullptr),
            &std::free);
        if (!image) return {};
        const auto* data = xcb_get_image_data(image.get());
        return std::vector<std::uint8_t>(data, data + xcb_get_image_data_length(image.get()));
    }

    void paintRoot(std::uint32_t pixel) const {
        xcb_change_window_attributes(connection_, root_, XCB_CW_BACK_PIXEL, &pixel);
        xcb_clear_area(connection_, 0, root_, 0, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
};

// A ramp set no default would produce, different in every channel, so that a swapped, truncated or
// interpolated restore shows.
Ramps distinctive(std::size_t size, std::uint16_t salt) {
    Ramps ramps;
    for (std::size_t i = 0; i < size; ++i) {
        auto step = static_cast<std::uint32_t>(i * 65535 / (size - 1));
        ramps.red.push_back(static_cast<std::uint16_t>((step & 0xfff0) | (salt & 0xf)));
        ramps.green.push_back(static_cast<std::uint16_t>(65535 - step));
        ramps.blue.push_back(static_cast<std::uint16_t>((i * 7919 + salt) & 0xffff));
    }
    return ramps;
}

std::string firstConnectedOutput() {
    std::FILE* pipe = ::popen("xrandr | awk '/ connected/ {print $1; exit}'", "r");
    char name[64] = {};
    if (pipe != nullptr) {
        if (std::fgets(name, sizeof name, pipe) == nullptr) name[0] = 0;
        ::pclose(pipe);
    }
    std::string output(name);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

bool runXrandr(const std::string& arguments) { return std::system(("xrandr " + arguments).c_str()) == 0; }

class GammaCurtainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string whyNot;
        xorg_ = testing::PrivateDummyXorg::start(whyNot).release();
        whyNot_ = new std::string(whyNot);
    }
    static void TearDownTestSuite() {
        delete xorg_;
        delete whyNot_;
        xorg_ = nullptr;
    }

    void SetUp() override {
        if (xorg_ == nullptr) HELPER_MISSING() << *whyNot_;
        client_ = std::make_unique<TestClient>();
        crtcs_ = client_->activeCrtcs();
        ASSERT_FALSE(crtcs_.empty());
        for (std::size_t i = 0; i < crtcs_.size(); ++i) {
            Ramps ramps = distinctive(client_->gamma(crtcs_[i]).red.size(), static_cast<std::uint16_t>(i + 1));
            client_->setGamma(crtcs_[i], ramps);
            original_.push_back(ramps);
        }
    }

    void TearDown() override {
        if (xorg_ == nullptr) return;
        if (curtain_) curtain_->lift();
        deleteRecord(client_->raw(), curtainRecordName);
    }

    bool allBlack() const {
        for (auto crtc : crtcs_)
            if (!client_->gamma(crtc).isBlack()) return false;
        return true;
    }
    bool allOriginal() const {
        for (std::size_t i = 0; i < crtcs_.size(); ++i)
            if (client_->gamma(crtcs_[i]) != original_[i]) return false;
        return true;
    }
    std::optional<SavedRamps> record() const {
        auto bytes = readRecord(client_->raw(), curtainRecordName);
        return bytes ? decodeCurtainRecord(*bytes) : std::nullopt;
    }

    static testing::PrivateDummyXorg* xorg_;
    static std::string* whyNot_;
    std::unique_ptr<TestClient> client_;
    std::vector<xcb_randr_crtc_t> crtcs_;
    std::vector<Ramps> original_;
    std::unique_ptr<PrivacyCurtain> curtain_ = makeGammaCurtain();
};

testing::PrivateDummyXorg* GammaCurtainTest::xorg_ = nullptr;
std::string* GammaCurtainTest::whyNot_ = nullptr;

TEST_F(GammaCurtainTest, LowerBlacksOutEveryScreenAndLiftPutsTheRampsBackExactly) {
    EXPECT_TRUE(curtain_->lower("Ada").empty());
    EXPECT_TRUE(curtain_->isDown());
    EXPECT_TRUE(allBlack());
    auto recorded = record();
    ASSERT_TRUE(recorded.has_value());
    ASSERT_EQ(recorded->size(), crtcs_.size());
    for (std::size_t i = 0; i < crtcs_.size(); ++i) {
        const GammaRamps& saved = recorded->at(crtcs_[i]);
        EXPECT_EQ((Ramps{saved.red, saved.green, saved.blue}), original_[i]);
    }

    curtain_->lift();
    EXPECT_FALSE(curtain_->isDown());
    EXPECT_TRUE(allOriginal());
    EXPECT_FALSE(readRecord(client_->raw(), curtainRecordName).has_value());
}

TEST_F(GammaCurtainTest, TheViewersCaptureIsTheSameWhileTheScreensAreBlack) {
    client_->paintRoot(0x3366cc);
    auto before = client_->capture();
    ASSERT_FALSE(before.empty());
    curtain_->lower(std::nullopt);
    ASSERT_TRUE(allBlack());
    EXPECT_EQ(client_->capture(), before);
}

TEST_F(GammaCurtainTest, AScreenTurnedOffGetsItsRampsBackAndIsBlackedOutWhenItReturns) {
    std::string output = firstConnectedOutput();
    ASSERT_FALSE(output.empty());
    xcb_randr_crtc_t crtc = crtcs_.front();
    curtain_->lower(std::nullopt);
    ASSERT_TRUE(client_->gamma(crtc).isBlack());

    ASSERT_TRUE(runXrandr("--output " + output + " --off"));
    curtain_->lower(std::nullopt);
    EXPECT_EQ(client_->gamma(crtc), original_.front());
    auto recorded = record();
    EXPECT_TRUE(!recorded || !recorded->contains(crtc));

    ASSERT_TRUE(runXrandr("--output " + output + " --auto"));
    auto active = client_->activeCrtcs();
    ASSERT_FALSE(active.empty());
    curtain_->lower(std::nullopt);
    for (auto activeCrtc : active) EXPECT_TRUE(client_->gamma(activeCrtc).isBlack()) << "CRTC " << activeCrtc;
    EXPECT_TRUE(curtain_->isDown());
    crtcs_ = active;
}

TEST_F(GammaCurtainTest, RampsAnotherProgramWritesAreZeroedAgainAndTheirsComeBackAtLift) {
    curtain_->lower(std::nullopt);
    Ramps nightLight = distinctive(original_.front().red.size(), 9);
    nightLight.blue.assign(nightLight.blue.size(), 1000);
    client_->setGamma(crtcs_.front(), nightLight);

    EXPECT_TRUE(eventually([&] { return client_->gamma(crtcs_.front()).isBlack(); }, 1000ms));
    curtain_->lift();
    EXPECT_EQ(client_->gamma(crtcs_.front()), nightLight);
}

TEST_F(GammaCurtainTest, ALeftoverRecordIsAppliedOnceAtStart) {
    SavedRamps planted;
    for (std::size_t i = 0; i < crtcs_.size(); ++i) {
        planted[crtcs_[i]] = GammaRamps{original_[i].red, original_[i].green, original_[i].blue};
        client_->setGamma(crtcs_[i], Ramps{std::vector<std::uint16_t>(original_[i].red.size(), 0),
                                           std::vector<std::uint16_t>(original_[i].red.size(), 0),
                                           std::vector<std::uint16_t>(original_[i].red.size(), 0)});
    }
    ASSERT_TRUE(writeRecord(client_->raw(), curtainRecordName, encodeCurtainRecord(planted)));

    EXPECT_TRUE(restoreLeftoverPrivacy().curtain);
    EXPECT_TRUE(allOriginal());
    EXPECT_FALSE(readRecord(client_->raw(), curtainRecordName).has_value());
    EXPECT_FALSE(restoreLeftoverPrivacy().curtain);
}

// Ramps that read black are what a server that applies none shows, or what a run that could not
// put them back left: they are never the ones to put back, nor reported as covering anything.
TEST_F(GammaCurtainTest, AScreenWhoseRampsReadBlackIsReportedUncoveredAndItsRampsAreNotRecorded) {
    const std::size_t size = original_.front().red.size();
    const Ramps black{std::vector<std::uint16_t>(size, 0), std::vector<std::uint16_t>(size, 0),
                      std::vector<std::uint16_t>(size, 0)};
    client_->setGamma(crtcs_.front(), black);
    curtain_->lower(std::nullopt);
    EXPECT_FALSE(curtain_->isDown());
    EXPECT_EQ(
        curtain_->uncoveredScreens(),
        (std::vector<UncoveredScreen>{{firstConnectedOutput(), "the X server offers no usable gamma ramps for it"}}));
    const auto recorded = record();
    EXPECT_TRUE(!recorded || !recorded->contains(crtcs_.front()));
    curtain_->lift();
    EXPECT_EQ(client_->gamma(crtcs_.front()), black) << "left as something else set it";
}

// As plain Xvfb does: the server takes the black ramps and keeps something else.
TEST_F(GammaCurtainTest, AScreenWhoseRampsDoNotReadBackAsWrittenIsReportedUncovered) {
    GammaCurtain curtain([&](std::uint32_t crtc) {
        return crtc == crtcs_.front() ? GammaCurtain::Write::dropped : GammaCurtain::Write::asAsked;
    });
    curtain.lower(std::nullopt);
    EXPECT_EQ(
        curtain.uncoveredScreens(),
        (std::vector<UncoveredScreen>{{firstConnectedOutput(), "the X server offers no usable gamma ramps for it"}}));
    const auto recorded = record();
    EXPECT_TRUE(!recorded || !recorded->contains(crtcs_.front()));
    EXPECT_EQ(client_->gamma(crtcs_.front()), original_.front());
    curtain.lift();
}

TEST_F(GammaCurtainTest, AScreenTheXServerWillNotGiveBackKeepsNoOtherBlackAndIsTriedAgain) {
    // A second screen beside the first; the dummy driver has the outputs for it.
    runXrandr("--addmode DUMMY1 1024x768 2>/dev/null");
    ASSERT_TRUE(runXrandr("--output DUMMY1 --mode 1024x768 --right-of " + firstConnectedOutput()));
    struct SecondScreenOff {
        ~SecondScreenOff() { runXrandr("--output DUMMY1 --off"); }
    } secondScreenOff;
    crtcs_ = client_->activeCrtcs();
    ASSERT_EQ(crtcs_.size(), 2u);
    original_.clear();
    for (std::size_t i = 0; i < crtcs_.size(); ++i) {
        original_.push_back(distinctive(client_->gamma(crtcs_[i]).red.size(), static_cast<std::uint16_t>(i + 3)));
        client_->setGamma(crtcs_[i], original_.back());
    }
    // The refused screen comes first, where a lift that stopped at the first refusal would leave the
    // second black too.
    const xcb_randr_crtc_t refused = std::min(crtcs_[0], crtcs_[1]);
    const std::size_t refusedIndex = refused == crtcs_[0] ? 0 : 1;
    std::atomic<bool> refusing = false;
    GammaCurtain curtain([&](std::uint32_t crtc) {
        return refusing && crtc == refused ? GammaCurtain::Write::refused : GammaCurtain::Write::asAsked;
    });

    curtain.lower(std::nullopt);
    ASSERT_TRUE(allBlack());
    refusing = true;
    curtain.lift();
    EXPECT_FALSE(curtain.isDown());
    EXPECT_EQ(client_->gamma(crtcs_[1 - refusedIndex]), original_[1 - refusedIndex]);
    EXPECT_TRUE(client_->gamma(refused).isBlack());
    const auto owed = record();
    ASSERT_TRUE(owed.has_value()) << "the guard and the next start would not know what to put back";
    ASSERT_EQ(owed->size(), 1u);
    const GammaRamps& kept = owed->at(refused);
    EXPECT_EQ((Ramps{kept.red, kept.green, kept.blue}), original_[refusedIndex]);

    // Lowered again, the screen's own ramps are the ones to put back, not the black ones it shows.
    refusing = false;
    curtain.lower(std::nullopt);
    EXPECT_TRUE(allBlack());
    curtain.lift();
    EXPECT_TRUE(allOriginal());
    EXPECT_FALSE(record().has_value());

    // A lift alone tries again too.
    curtain.lower(std::nullopt);
    refusing = true;
    curtain.lift();
    refusing = false;
    curtain.lift();
    EXPECT_TRUE(allOriginal());
    EXPECT_FALSE(record().has_value());
}

// What /proc says of a process: its state letter (Z for a zombie), or 0 once it is gone altogether.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto nameEnd = line.rfind(')');
    return nameEnd == std::string::npos || nameEnd + 2 >= line.size() ? 0 : line[nameEnd + 2];
}

bool hasEnded(pid_t pid) {
    const char state = processState(pid);
    return state == 0 || state == 'Z';
}

// Whether the process has executed `program` (before its exec a spawned child still runs its
// parent's).
bool runs(pid_t pid, const std::filesystem::path& program) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && executable == std::filesystem::canonical(program, error);
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto nameEnd = line.rfind(')');
        if (nameEnd == std::string::npos) continue;
        std::istringstream fields(line.substr(nameEnd + 2));
        char state = 0;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent && state != 'Z') children.push_back(std::stoi(name));
    }
    return children;
}

// A host with the curtain down, started as a program of its own so that it can die or hang. Its main
// thread does nothing once the guard runs, as a GUI thread stalled by a hung program would; it prints
// "put back" whenever the guard says it put Privacy Mode back. It leads a process group of its own,
// as a host started from a terminal does.
class CurtainHolder {
public:
    // `stallSeconds`: how long the holder's main thread stays stalled after the start, -1 for ever.
    explicit CurtainHolder(int silenceLimitSeconds, int stallSeconds = 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        std::string limit = std::to_string(silenceLimitSeconds);
        std::string stall = std::to_string(stallSeconds);
        std::vector<char*> argv{const_cast<char*>(CURTAIN_HOLDER), const_cast<char*>(PRIVACY_GUARD), limit.data(),
                                stall.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        if (posix_spawn(&pid_, CURTAIN_HOLDER, &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        output_ = ends[0];
        if (pid_ <= 0) return;
        if (auto line = nextLine(10s)) guardPid_ = std::atoi(line->c_str());
    }
    ~CurtainHolder() {
        if (pid_ > 0) {
            const std::vector<pid_t> guards = childrenOf(pid_);
            ::kill(pid_, SIGKILL);
            ::kill(pid_, SIGCONT);
            ::waitpid(pid_, nullptr, 0);
            // The guards put back what is left, which must not reach the next test.
            for (pid_t guard : guards) eventually([&] { return hasEnded(guard); }, 5000ms);
        }
        if (output_ >= 0) ::close(output_);
    }

    bool ready() const { return pid_ > 0 && guardPid_ > 0; }
    pid_t pid() const { return pid_; }
    pid_t guardPid() const { return guardPid_; }

    // The holder's next line of output, without its end; none when none came in time. The guard
    // keeps the pipe as its output, so lines are read, not the whole output.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char byte = 0;
            if (::read(output_, &byte, 1) != 1) return std::nullopt;
            if (byte == '\n') return line;
            line += byte;
        }
    }

private:
    pid_t pid_ = -1;
    int guardPid_ = -1;
    int output_ = -1;
};

std::vector<std::string> openDescriptors(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(GammaCurtainTest, TheGuardPutsTheRampsBackWhenTheHostIsKilled) {
    CurtainHolder holder(15);
    ASSERT_TRUE(holder.ready());
    ASSERT_TRUE(allBlack());
    // Settled once the dynamic loader has closed the libraries it opened while the guard started.
    EXPECT_TRUE(eventually(
        [&] {
            return openDescriptors(holder.guardPid()) == std::vector<std::string>{"0", "1", "2", "3"};
        },
        1000ms));

    ::kill(holder.pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return allOriginal(); }, 1000ms));
    EXPECT_FALSE(readRecord(client_->raw(), curtainRecordName).has_value());
}

TEST_F(GammaCurtainTest, TheGuardPutsTheRampsBackWhenTheHostHangsAndTheHostDoesNotUndoThat) {
    CurtainHolder holder(2);
    ASSERT_TRUE(holder.ready());
    ::kill(holder.pid(), SIGSTOP);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(allBlack());
    EXPECT_TRUE(eventually([&] { return allOriginal(); }, 2500ms));

    // Once it runs again, the host hears from the guard what happened, and its curtain sees that its
    // record is gone and leaves the ramps be.
    ::kill(holder.pid(), SIGCONT);
    EXPECT_EQ(holder.nextLine(5s), "put back");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(allOriginal());
}

TEST_F(GammaCurtainTest, AMainThreadThatWaitsAWhileLeavesTheScreensBlackOneThatStaysStuckDoesNot) {
    {
        // Past the silence limit, short of twice it: the beats of their own thread carry the host through.
        CurtainHolder holder(2, 3);
        ASSERT_TRUE(holder.ready());
        std::this_thread::sleep_for(5s);
        EXPECT_TRUE(allBlack());
        EXPECT_FALSE(holder.nextLine(0ms));
    }
    CurtainHolder stuck(2, -1);
    ASSERT_TRUE(stuck.ready());
    ASSERT_TRUE(allBlack());
    EXPECT_TRUE(eventually([&] { return allOriginal(); }, 6000ms));
    EXPECT_EQ(stuck.nextLine(2s), "put back");
}

TEST_F(GammaCurtainTest, TheGuardOutlivesWhatEndsTheHostsProcessGroup) {
    // No core file for the holder that SIGQUIT ends.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
    for (int signal : {SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        CurtainHolder holder(15);
        ASSERT_TRUE(holder.ready());
        ASSERT_TRUE(allBlack());
        EXPECT_EQ(::getsid(holder.guardPid()), holder.guardPid()) << "the guard leads a session of its own";
        ::kill(-holder.pid(), signal);
        EXPECT_TRUE(eventually([&] { return allOriginal(); }, 3000ms));
    }
}

TEST_F(GammaCurtainTest, AGuardThatDiesIsReapedAndReplaced) {
    CurtainHolder holder(15);
    ASSERT_TRUE(holder.ready());
    const pid_t first = holder.guardPid();
    ::kill(first, SIGKILL);
    // The deadlines only bound a failing run: on a busy machine each step may take seconds.
    EXPECT_TRUE(eventually([&] { return processState(first) == 0; }, 30s)) << "left a zombie";
    // A child that has not reached the guard's program yet is a spawn in progress, which may not
    // have its session yet.
    std::vector<pid_t> guards;
    ASSERT_TRUE(eventually(
        [&] {
            guards = childrenOf(holder.pid());
            std::erase_if(guards, [](pid_t child) { return !runs(child, PRIVACY_GUARD); });
            return guards.size() == 1 && guards[0] != first;
        },
        30s));
    EXPECT_EQ(::getsid(guards[0]), guards[0]);

    // The new guard is the one that puts the ramps back.
    ::kill(holder.pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return allOriginal(); }, 30s));
}

// As a guard that dies: one that could not start is tried again, so that a later crash is undone.
TEST(PrivacyGuardTest, AGuardThatCannotStartIsTriedAgain) {
    const auto folder = std::filesystem::temp_directory_path() / ("amberglade-guard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto program = folder / "amberglade-privacy-guard";
    auto guard = PrivacyGuard::start(program, nullptr);
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->pid(), -1);
    std::filesystem::create_symlink(PRIVACY_GUARD, program);
    EXPECT_TRUE(eventually([&] { return guard->pid() > 0 && runs(guard->pid(), PRIVACY_GUARD); }, 30s));
    guard.reset();
    std::filesystem::remove_all(folder);
}

// Xvfb's one CRTC has gamma ramps that read black and are applied to nothing, as with Xvnc.
TEST(GammaCurtainWithoutGammaTest, TheScreensItCannotBlackOutAreNamedAndLogged) {
    std::string whyNot;
    const auto server = testing::PrivateXServer::start(640, 480, whyNot);
    if (!server) HELPER_MISSING() << whyNot;
    Log::startRecording();
    auto curtain = makeGammaCurtain();
    curtain->lower(std::nullopt);
    std::vector<std::string> errors;
    for (const LogRecord& record : Log::recorded())
        if (record.level == LogLevel::error) errors.push_back(record.message);
    Log::stopRecording();

    EXPECT_FALSE(curtain->isDown());
    EXPECT_EQ(curtain->uncoveredScreens(),
              (std::vector<UncoveredScreen>{{"screen", "the X server offers no usable gamma ramps for it"}}));
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& message) {
        return message.find("screen screen") != std::string::npos;
    })) << "the log names the screen";
    curtain->lift();
    EXPECT_TRUE(curtain->uncoveredScreens().empty());
}

TEST(CurtainRecordTest, EveryTruncationOrExtensionOfARecordIsRejected) {
    SavedRamps saved{{63, GammaRamps{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}, {64, GammaRamps{{10}, {11}, {12}}}};
    Bytes bytes = encodeCurtainRecord(saved);
    EXPECT_EQ(decodeCurtainRecord(bytes), saved);
    for (std::size_t length = 0; length < bytes.size(); ++length)
        EXPECT_FALSE(decodeCurtainRecord(ByteView(bytes).first(length)).has_value()) << length;
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decodeCurtainRecord(longer).has_value());
}

}  // namespace
}  // namespace amberglade::desktop

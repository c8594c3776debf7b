// The clipboard monitor on a private X server: other programs own the CLIPBOARD selection with the
// formats they offer (xclip for one, a client of the test's own for several, some that hang) while
// the monitor counts the changes through Qt and the clipboard reader reads them, as on the user's
// desktop.

#include "HelperMissing.h"
#include "amberglade/app/ClipboardMonitor.h"
#include "amberglade/core/BlockingWorker.h"
#include "amberglade/core/Log.h"

#include "QtTestApplication.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "x11/ClipboardOwner.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace amberglade::testing {
namespace {

namespace fs = std::filesystem;
using Formats = std::vector<std::pair<std::string, std::string>>;

class ClipboardX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        applicationOnPrivateX(640, 480);
        if (isOnPrivateX()) pasteboard = app::makeQtPasteboard();
    }

    void SetUp() override {
        if (!isOnPrivateX()) HELPER_MISSING() << "Xvfb could not start";
        monitor->onCopy = [this](ClipboardContent content) { sent.push_back(std::move(content)); };
        monitor->onCopyFiles = [this](std::vector<fs::path> files) { offered.push_back(std::move(files)); };
        monitor->start();
    }
    // Reads under way post to the main queue, which ends with the test.
    void TearDown() override { BlockingWorker::waitForAll(); }

    // xclip owns the clipboard with one format, from a process of its own.
    static void ownWithXclip(const std::string& type, const std::string& bytes) {
        QProcess xclip;
        xclip.start("xclip", {"-selection", "clipboard", "-t", QString::fromStdString(type), "-i"});
        ASSERT_TRUE(xclip.waitForStarted(3000));
        xclip.write(bytes.data(), static_cast<qint64>(bytes.size()));
        xclip.closeWriteChannel();
        // xclip stays in the background to serve the selection; its first process ends.
        ASSERT_TRUE(xclip.waitForFinished(3000));
    }

    // Runs Qt's loop and the main queue until `done` holds or `most` milliseconds passed.
    void runUntil(const std::function<bool()>& done, qint64 most = 3000) {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < most) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            main.runPending();
        }
    }
    void runFor(int milliseconds) {
        QElapsedTimer waited;
        waited.start();
        runUntil([&] { return waited.elapsed() >= milliseconds; });
    }
    // Waits until the copy that changed the clipboard was taken up, then for anything it sends.
    void takeUpCopy(std::int64_t before) {
        runUntil(
            [&] { return pasteboard->changeCount() > before && monitor->lastChange() == pasteboard->changeCount(); });
        EXPECT_EQ(monitor->lastChange(), pasteboard->changeCount());
        runFor(300);
    }

    // One for all tests, as it counts every change it sees.
    static std::shared_ptr<app::Pasteboard> pasteboard;

    TemporaryFolder folder{"amberglade-clipboard-x11"};
    ScopedEnvironment cache{"XDG_CACHE_HOME", (folder / "cache").string()};
    MainQueue main{[] {}};
    Runtime reads{Runtime::Options{1, nullptr}};
    std::shared_ptr<app::ClipboardMonitor> monitor =
        app::ClipboardMonitor::make(pasteboard, desktop::makeX11ClipboardReader(), main.queue(), reads);
    std::vector<ClipboardContent> sent;
    std::vector<std::vector<fs::path>> offered;
};

std::shared_ptr<app::Pasteboard> ClipboardX11::pasteboard;

TEST_F(ClipboardX11, TextOtherProgramsCopyReachesTheViewerOnce) {
    const std::string rtf = "{\\rtf1 Gr\\'fc\\'dfe}";
    const std::string longest(ClipboardContent::mostBytes, 'a');
    struct Case {
        const char* name;
        Formats formats;
        std::optional<ClipboardContent> sent;
    };
    const Case cases[] = {
        {"text and rich text",
         {{"UTF8_STRING", "Grüße"}, {"text/plain;charset=utf-8", "Grüße"}, {"text/rtf", rtf}},
         ClipboardContent{"Grüße", Bytes(rtf.begin(), rtf.end()), false}},
        {"rich text over the limit",
         {{"text/plain;charset=utf-8", longest}, {"text/rtf", rtf}},
         ClipboardContent{longest, std::nullopt, false}},
        {"oversized text", {{"UTF8_STRING", longest + "a"}}, std::nullopt},
        {"password manager", {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}, std::nullopt},
    };
    for (const Case& each : cases) {
        sent.clear();
        const std::int64_t before = pasteboard->changeCount();
        ClipboardOwner owner(each.formats);
        takeUpCopy(before);
        if (each.sent) {
            EXPECT_EQ(sent, std::vector<ClipboardContent>({*each.sent})) << each.name;
        } else {
            EXPECT_TRUE(sent.empty()) << each.name;
        }
    }

    sent.clear();
    const std::int64_t before = pasteboard->changeCount();
    ownWithXclip("text/plain;charset=utf-8", "from xclip");
    takeUpCopy(before);
    runFor(600);
    EXPECT_EQ(sent, std::vector<ClipboardContent>({ClipboardContent{"from xclip", std::nullopt, false}}));
}

TEST_F(ClipboardX11, ProgramsThatHangHoldUpNeitherTheGuiThreadNorTheNextCopy) {
    const std::string unanswered =
        "The program that owns the clipboard did not answer in time, so the copy stays on this computer";
    const auto unansweredLines = [&] {
        const std::vector<LogRecord> records = Log::recorded();
        return std::count_if(records.begin(), records.end(),
                             [&](const LogRecord& record) { return record.message == unanswered; });
    };
    Log::startRecording();
    // A timer of the GUI thread's own, as the privacy guard's heartbeat is: it must keep firing.
    QElapsedTimer sinceTick;
    qint64 longestStill = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] { longestStill = std::max(longestStill, sinceTick.restart()); });
    sinceTick.start();
    ticks.start(20);

    const ClipboardOwner::Answers hangs[] = {ClipboardOwner::Answers::nothing, ClipboardOwner::Answers::onlyTargets};
    for (const ClipboardOwner::Answers answers : hangs) {
        const auto linesBefore = unansweredLines();
        ClipboardOwner hanging({{"UTF8_STRING", "never sent"}, {"text/rtf", "{}"}}, answers);
        runUntil([&] { return unansweredLines() > linesBefore; }, 20000);
        EXPECT_EQ(unansweredLines(), linesBefore + 1);
        runFor(1200);
        EXPECT_EQ(unansweredLines(), linesBefore + 1) << "a copy that hangs is read once";
    }
    ClipboardOwner answering(ClipboardOwner::Formats{{"UTF8_STRING", "copied next"}});
    runUntil([&] { return !sent.empty(); }, 20000);
    ticks.stop();
    Log::stopRecording();

    EXPECT_EQ(sent, std::vector<ClipboardContent>({ClipboardContent{"copied next", std::nullopt, false}}));
    EXPECT_LT(longestStill, 1000) << "the GUI thread stood still for " << longestStill << " ms";
}

TEST_F(ClipboardX11, WhatWasThereAndTheViewersOwnClipboardStay) {
    const std::int64_t before = pasteboard->changeCount();
    ownWithXclip("UTF8_STRING", "copied before the Viewer came");
    runUntil([&] { return pasteboard->changeCount() > before; });
    monitor->start();
    runFor(1200);
    EXPECT_TRUE(sent.empty());

    // As the controller writes the Viewer's clipboard.
    pasteboard->writeText(ClipboardContent{"from the Viewer", std::nullopt, false});
    monitor->setLastChange(pasteboard->changeCount());
    runFor(1200);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(monitor->lastChange(), pasteboard->changeCount()) << "our own write changed the clipboard once only";
}

TEST_F(ClipboardX11, FilesCopiedInFileManagersAreOffered) {
    fs::create_directories(folder / "Folder");
    std::ofstream(folder / "Folder" / "inside.txt") << "inside";
    std::ofstream(folder / "a b.txt") << "a";
    std::ofstream(folder / "c.txt") << "c";
    const std::string uris[] = {"file://" + (folder / "a%20b.txt").string(), "file://" + (folder / "c.txt").string(),
                                "file://" + (folder / "Folder").string()};
    const std::string uriList = uris[0] + "\r\n" + uris[1] + "\r\n" + uris[2] + "\r\n";
    const std::string gnome = "copy\n" + uris[0] + "\n" + uris[1] + "\n" + uris[2];
    const std::function<void()> copies[] = {
        [&] { ownWithXclip("text/uri-list", uriList); },
        [&] { ownWithXclip("x-special/gnome-copied-files", gnome); },
    };
    for (const auto& copy : copies) {
        offered.clear();
        const std::int64_t before = pasteboard->changeCount();
        copy();
        takeUpCopy(before);
        runUntil([&] { return !offered.empty(); });
        ASSERT_EQ(offered.size(), 1u);
        ASSERT_EQ(offered.front().size(), 3u);
        EXPECT_EQ(offered.front()[0], folder / "a b.txt");
        EXPECT_EQ(offered.front()[1], folder / "c.txt");
        // Handed on as copied: the monitor's owner zips folders, off the runtime's threads.
        EXPECT_EQ(offered.front()[2], folder / "Folder");
    }
    {
        // Files and their names as text: the files only.
        offered.clear();
        const std::int64_t before = pasteboard->changeCount();
        ClipboardOwner owner({{"text/uri-list", uriList}, {"UTF8_STRING", "a b.txt\nc.txt\nFolder"}});
        takeUpCopy(before);
        runUntil([&] { return !offered.empty(); });
        EXPECT_EQ(offered.size(), 1u);
    }
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace amberglade::testing

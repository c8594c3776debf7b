// The clipboard monitor on a pasteboard of the test's own and a virtual clock: which copies reach
// the Viewer, and which never do.

#include "amberglade/app/ClipboardMonitor.h"
#include "amberglade/core/Log.h"
#include "amberglade/core/VirtualClock.h"

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

namespace amberglade::testing {
namespace {

namespace fs = std::filesystem;
using Formats = std::vector<std::pair<std::string, std::string>>;

// A clipboard another program owns: every `copy` is a new owner with new formats. Its reads answer at
// once, unless the test holds them back to answer them itself.
struct FakeClipboard final : app::Pasteboard, desktop::ClipboardReader {
    Formats formats;
    std::int64_t changes = 0;
    int reads = 0;
    bool holdsReads = false;
    std::vector<std::pair<Choice, Done>> heldReads;

    void copy(Formats newFormats) {
        formats = std::move(newFormats);
        ++changes;
    }
    void writeText(const ClipboardContent& content) override {
        copy({{"text/plain;charset=utf-8", content.text}});
    }
    void writeFiles(const std::vector<fs::path>& files) override {
        std::string uris;
        for (const auto& file : files) uris += "file://" + file.string() + "\r\n";
        copy({{"text/uri-list", uris}});
    }
    std::int64_t changeCount() const override { return changes; }
    void read(Choice choose, Done done) override {
        ++reads;
        if (holdsReads) {
            heldReads.emplace_back(std::move(choose), std::move(done));
            return;
        }
        answer(choose, done);
    }
    // As the owner answers now.
    void answer(const Choice& choose, const Done& done) const {
        desktop::ClipboardCopy copy;
        for (const auto& [type, bytes] : formats) copy.offered.push_back(type);
        if (!copy.offered.empty()) copy.outcome = desktop::ClipboardCopy::Outcome::copied;
        for (const Wanted& wanted : choose(copy.offered)) {
            for (const auto& [type, bytes] : formats) {
                if (type != wanted.format) continue;
                if (bytes.size() > wanted.mostBytes) {
                    copy.tooLarge.push_back(type);
                } else {
                    copy.formats.emplace(type, bytes);
                }
            }
        }
        done(std::move(copy));
    }
    void answerHeldReads() {
        for (const auto& [choose, done] : std::exchange(heldReads, {})) answer(choose, done);
    }
    void endHeldReads(desktop::ClipboardCopy::Outcome outcome) {
        for (const auto& [choose, done] : std::exchange(heldReads, {})) {
            desktop::ClipboardCopy copy;
            copy.outcome = outcome;
            done(std::move(copy));
        }
    }
};

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class ClipboardMonitorTest : public ::testing::Test {
protected:
    ClipboardMonitorTest() {
        monitor->onCopy = [this](ClipboardContent content) { sent.push_back(std::move(content)); };
        monitor->onCopyFiles = [this](std::vector<fs::path> files) { offered.push_back(std::move(files)); };
        monitor->start();
    }

    void settle() {
        for (int round = 0; round < 3; ++round) {
            main.runPending();
            reads.runUntilIdle();
        }
    }
    void advance(Duration delay) {
        clock.advance(delay, [this] { settle(); });
        settle();
    }

    TemporaryFolder folder{"amberglade-clipboard-monitor"};
    ScopedEnvironment cache{"XDG_CACHE_HOME", (folder / "cache").string()};
    VirtualClock clock;
    MainQueue main{[] {}, &clock};
    Runtime reads{Runtime::Options{0, &clock}};
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<app::ClipboardMonitor> monitor =
        app::ClipboardMonitor::make(clipboard, clipboard, main.queue(), reads);
    std::vector<ClipboardContent> sent;
    std::vector<std::vector<fs::path>> offered;
};

TEST_F(ClipboardMonitorTest, TextCopiesReachTheViewerAsTheyFit) {
    const std::string rtf = "{\\rtf1 Hi}";
    const std::string longest(ClipboardContent::mostBytes, 'a');
    struct Case {
        const char* name;
        Formats formats;
        std::optional<ClipboardContent> sent;
    };
    const Case cases[] = {
        {"text and rich text",
         {{"text/plain;charset=utf-8", "Hi"}, {"text/rtf", rtf}},
         ClipboardContent{"Hi", bytes(rtf), false}},
        {"plain text only", {{"text/plain", "Grüße"}}, ClipboardContent{"Grüße", std::nullopt, false}},
        {"utf-8 text preferred",
         {{"text/plain", "x"}, {"text/plain;charset=utf-8", "ü"}},
         ClipboardContent{"ü", std::nullopt, false}},
        {"empty text", {{"text/plain;charset=utf-8", ""}}, std::nullopt},
        {"oversized text", {{"text/plain;charset=utf-8", longest + "a"}}, std::nullopt},
        {"rich text over the limit",
         {{"text/plain;charset=utf-8", longest}, {"text/rtf", rtf}},
         ClipboardContent{longest, std::nullopt, false}},
        {"rich text alone", {{"text/rtf", rtf}}, std::nullopt},
        {"X's names for UTF-8 text",
         {{"STRING", "x"}, {"UTF8_STRING", "Grüße"}},
         ClipboardContent{"Grüße", std::nullopt, false}},
        {"Latin-1 text", {{"STRING", "Gr\xFC\xDF" "e"}}, ClipboardContent{"Grüße", std::nullopt, false}},
        {"more files than can be offered",
         {{"text/uri-list", std::string(app::ClipboardMonitor::mostFileListBytes + 1, 'f')}, {"text/plain", "names"}},
         std::nullopt},
        {"web addresses are text",
         {{"text/uri-list", "https://example.com/\r\n"}, {"text/plain", "https://example.com/"}},
         ClipboardContent{"https://example.com/", std::nullopt, false}},
        {"concealed", {{"org.nspasteboard.ConcealedType", ""}, {"text/plain", "pw"}}, std::nullopt},
        {"transient", {{"text/plain", "pw"}, {"org.nspasteboard.TransientType", ""}}, std::nullopt},
        {"generated", {{"text/plain", "pw"}, {"org.nspasteboard.AutoGeneratedType", ""}}, std::nullopt},
        {"password manager", {{"text/plain", "pw"}, {"x-kde-passwordManagerHint", "secret"}}, std::nullopt},
    };
    for (const Case& each : cases) {
        sent.clear();
        clipboard->copy(each.formats);
        advance(app::ClipboardMonitor::pollInterval);
        EXPECT_EQ(monitor->lastChange(), clipboard->changes) << each.name << ": every copy is consumed once";
        if (each.sent) {
            EXPECT_EQ(sent, std::vector<ClipboardContent>({*each.sent})) << each.name;
        } else {
            EXPECT_TRUE(sent.empty()) << each.name;
        }
        advance(app::ClipboardMonitor::pollInterval);
        EXPECT_LE(sent.size(), 1u) << each.name << ": sent once";
    }
    EXPECT_TRUE(offered.empty());
}

// Zipping a folder can take minutes: not on the read queue, a strand of the shared runtime. The
// monitor hands the copied paths on as they are; its owner zips them on a worker.
TEST_F(ClipboardMonitorTest, CopiedFilesAreHandedOnAsCopiedWithTextLeftOut) {
    fs::create_directories(folder / "Folder");
    std::ofstream(folder / "Folder" / "inside.txt") << "inside";
    std::ofstream(folder / "a b.txt") << "a";
    std::ofstream(folder / "c.txt") << "c";
    const std::string a = "file://" + (folder / "a%20b.txt").string();
    const std::string c = "file://localhost" + (folder / "c.txt").string();
    const std::string f = "file://" + (folder / "Folder").string();
    const Formats copies[] = {
        {{"text/uri-list", a + "\r\n# a comment\r\n" + c + "\r\n" + f + "\r\n"}, {"text/plain", "a b.txt c.txt Folder"}},
        {{"x-special/gnome-copied-files", "copy\n" + a + "\n" + c + "\n" + f}, {"text/plain;charset=utf-8", "x"}},
    };
    for (const Formats& copy : copies) {
        offered.clear();
        clipboard->copy(copy);
        advance(app::ClipboardMonitor::pollInterval);
        ASSERT_EQ(offered.size(), 1u) << copy.front().first;
        EXPECT_EQ(offered.front(), (std::vector<fs::path>{folder / "a b.txt", folder / "c.txt", folder / "Folder"}));
        EXPECT_TRUE(sent.empty()) << "text that came with files stays";
    }
    EXPECT_FALSE(fs::exists(folder / "cache")) << "nothing was zipped on the read queue";
}

TEST_F(ClipboardMonitorTest, OnlyNewCopiesOfOthersAreSent) {
    // There before the Viewer came: never sent.
    monitor->stop();
    clipboard->copy({{"text/plain", "before"}});
    monitor->start();
    advance(std::chrono::milliseconds(1500));
    EXPECT_TRUE(sent.empty());

    // The Viewer's own clipboard, written by the owner: not sent back.
    clipboard->writeText(ClipboardContent{"from the Viewer", std::nullopt, false});
    monitor->setLastChange(clipboard->changeCount());
    advance(std::chrono::milliseconds(1500));
    EXPECT_TRUE(sent.empty());

    // A clipboard whose owner offers nothing yet is looked at again.
    clipboard->copy({});
    advance(app::ClipboardMonitor::pollInterval);
    EXPECT_NE(monitor->lastChange(), clipboard->changes);
    clipboard->formats = {{"text/plain", "late"}};
    advance(app::ClipboardMonitor::pollInterval);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().text, "late");

    // Stopped: no more polls.
    monitor->stop();
    clipboard->copy({{"text/plain", "after"}});
    advance(std::chrono::seconds(5));
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ClipboardMonitorTest, ACopyWhoseOwnerDoesNotAnswerIsReadOnceThenSkipped) {
    Log::startRecording();
    clipboard->holdsReads = true;
    clipboard->copy({{"text/plain", "from a program that hangs"}});
    advance(app::ClipboardMonitor::pollInterval * 4);
    EXPECT_EQ(clipboard->reads, 1) << "a read under way is not asked again";
    clipboard->endHeldReads(desktop::ClipboardCopy::Outcome::unanswered);
    advance(app::ClipboardMonitor::pollInterval * 4);
    EXPECT_EQ(clipboard->reads, 1) << "read again before the clipboard changed";
    EXPECT_EQ(monitor->lastChange(), clipboard->changes);
    EXPECT_TRUE(sent.empty());
    std::size_t lines = 0;
    for (const LogRecord& record : Log::recorded()) {
        lines += record.message ==
                 "The program that owns the clipboard did not answer in time, so the copy stays on this computer";
    }
    Log::stopRecording();
    EXPECT_EQ(lines, 1u);

    clipboard->holdsReads = false;
    clipboard->copy({{"text/plain", "copied next"}});
    advance(app::ClipboardMonitor::pollInterval);
    EXPECT_EQ(sent, std::vector<ClipboardContent>({ClipboardContent{"copied next", std::nullopt, false}}));
}

TEST_F(ClipboardMonitorTest, AReadOvertakenByTheViewersClipboardSendsNothingBack) {
    clipboard->holdsReads = true;
    clipboard->copy({{"text/plain", "copied here"}});
    advance(app::ClipboardMonitor::pollInterval);
    ASSERT_EQ(clipboard->heldReads.size(), 1u);
    // The Viewer's clipboard, written by the owner while the read waited for the program that copied.
    clipboard->writeText(ClipboardContent{"from the Viewer", std::nullopt, false});
    monitor->setLastChange(clipboard->changeCount());
    clipboard->answerHeldReads();
    advance(app::ClipboardMonitor::pollInterval * 4);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(clipboard->reads, 1);
}

TEST_F(ClipboardMonitorTest, ReadOfAMonitorThatEndedDeliversNothing) {
    clipboard->copy({{"text/plain", "copied"}});
    monitor->poll();
    monitor.reset();
    settle();
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace amberglade::testing

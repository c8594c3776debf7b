// The share program's end of the share requests, against a host end the test plays on named boards
// in a runtime folder of the test's own.

#include "QtTestApplication.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include "amberglade/core/NamedBoard.h"
#include "amberglade/core/SharePasteboards.h"
#include "amberglade/share/ShareViewController.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;
using share::SharePhase;
using Kind = SharePhase::Kind;

class ShareRequestTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    // The host's end, one poll: answers a request on the board once with `answer` after the id, as
    // the host does (it takes the request down, then writes its reply).
    void answerRequest(const std::string& answer) {
        const auto id = requests.string(SharePasteboards::requestIDType);
        if (!id) return;
        requestSeen = requests.items();
        requests.clear();
        replies.clear();
        replies.write({{{SharePasteboards::replyType, *id + "\n" + answer}}});
    }

    // Sends the share and plays the host until the phase leaves `sending`: at most thirty reads, which
    // take many times their 3 s with every core busy.
    void sendAndAnswer(const std::optional<std::string>& answer) {
        controller.loadItems({"/home/u/a.txt", "/home/u/Photos"});
        controller.send();
        EXPECT_EQ(controller.model().phase(), SharePhase{Kind::sending});
        ASSERT_TRUE(processEventsUntil(
            [&] {
                if (answer) answerRequest(*answer);
                return controller.model().phase() != SharePhase{Kind::sending};
            },
            60s));
    }

    TemporaryFolder runtime{"amberglade-share-runtime"};
    ScopedEnvironment runtimeEnvironment{"XDG_RUNTIME_DIR", runtime.path().string()};
    NamedBoard requests{SharePasteboards::request};
    NamedBoard replies{SharePasteboards::reply};
    std::optional<std::vector<NamedBoard::Item>> requestSeen;
    std::vector<int> ends;
    std::optional<std::chrono::steady_clock::time_point> endedAt;
    share::ShareViewController controller{[this](int code) {
        ends.push_back(code);
        endedAt = std::chrono::steady_clock::now();
    }};
};

TEST_F(ShareRequestTest, TheRequestNamesTheFilesAfterAFreshIdAndTheReplyDecidesThePhase) {
    struct Case {
        std::string answer;
        SharePhase phase;
        bool completes;
        // How the user's OK ends a share that waits for it.
        int exitOnOK = 1;
    };
    const std::string leftOut = "Left out Photos/pipe: it is neither a file nor a folder";
    const Case cases[] = {
        {"sent\nKitchen iPad", SharePhase::sent("Kitchen iPad"), true},
        {"sent", SharePhase::sent(""), true},
        // The files went: the share completes, but only once the user has read what stayed behind.
        {"sent\nKitchen iPad\n" + leftOut, SharePhase::sent("Kitchen iPad", QString::fromStdString(leftOut)), false, 0},
        {"none\n", {Kind::noDevice}, false},
        {"busy\nKitchen iPad", {Kind::noDevice}, false},
        {"failed\nCouldn't pack Photos: Photos/a.jpg: Permission denied",
         SharePhase::failed("Couldn't pack Photos: Photos/a.jpg: Permission denied"), false},
        {"failed", SharePhase::failed(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ends.clear();
        endedAt.reset();
        requestSeen.reset();
        share::ShareViewController one([this](int code) {
            ends.push_back(code);
            endedAt = std::chrono::steady_clock::now();
        });
        // When the phase changed, not when the test next looked: a busy machine may look much later.
        std::chrono::steady_clock::time_point phaseAt;
        QObject::connect(&one.model(), &share::ShareModel::phaseChanged,
                         [&phaseAt] { phaseAt = std::chrono::steady_clock::now(); });
        one.loadItems({"/home/u/a.txt", "/home/u/Photos"});
        one.send();
        ASSERT_TRUE(processEventsUntil(
            [&] {
                answerRequest(c.answer);
                return one.model().phase() != SharePhase{Kind::sending};
            },
            60s));
        EXPECT_EQ(one.model().phase(), c.phase);

        ASSERT_TRUE(requestSeen);
        ASSERT_EQ(requestSeen->size(), 3u);
        const auto& idItem = requestSeen->at(0);
        ASSERT_EQ(idItem.size(), 1u);
        EXPECT_TRUE(std::regex_match(idItem.at(SharePasteboards::requestIDType),
                                     std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
        EXPECT_EQ(requestSeen->at(1), (NamedBoard::Item{{"text/uri-list", "file:///home/u/a.txt"}}));
        EXPECT_EQ(requestSeen->at(2), (NamedBoard::Item{{"text/uri-list", "file:///home/u/Photos"}}));

        if (c.completes) {
            ASSERT_TRUE(processEventsUntil([&] { return !ends.empty(); }, 60s));
            EXPECT_EQ(ends, std::vector<int>{0});
            EXPECT_GE(*endedAt - phaseAt, 1400ms) << "the sent phase shows for 1.5 s first";
        } else {
            processEventsUntil([&] { return !ends.empty(); }, 2s);
            EXPECT_TRUE(ends.empty()) << "it stays open until the user presses OK";
            one.cancel();
            EXPECT_EQ(ends, std::vector<int>{c.exitOnOK});
        }
        EXPECT_FALSE(replies.items().empty()) << "the share program never clears the reply board";
    }
}

TEST_F(ShareRequestTest, AnOlderReplyIsIgnoredUntilTheHostAnswersThisRequest) {
    replies.write({{{SharePasteboards::replyType, "0D2A2E9C-5B8B-4E0B-9F21-6C3A40F4B6AA\nsent\nOld iPad"}}});
    controller.loadItems({"/home/u/a.txt"});
    const auto sentAt = std::chrono::steady_clock::now();
    controller.send();
    ASSERT_TRUE(processEventsUntil(
        [&] {
            // The host answers only once the share program may have read the old reply a few times,
            // and long before its thirty reads, which are at least 0.1 s apart, are over.
            if (std::chrono::steady_clock::now() - sentAt > 350ms) answerRequest("sent\nKitchen iPad");
            return controller.model().phase() != SharePhase{Kind::sending};
        },
        60s));
    EXPECT_EQ(controller.model().phase(), SharePhase::sent("Kitchen iPad"));
}

// Zipping a large folder takes the host longer than the thirty reads: once it has taken the
// request off the board, its answer is waited for.
TEST_F(ShareRequestTest, AHostThatTookTheRequestIsWaitedForUntilItAnswers) {
    controller.loadItems({"/home/u/Photos"});
    controller.send();
    std::optional<std::string> taken;
    ASSERT_TRUE(processEventsUntil([&] {
        taken = requests.string(SharePasteboards::requestIDType);
        return taken.has_value();
    }));
    requests.clear();
    const auto takenAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(processEventsUntil([&] { return std::chrono::steady_clock::now() - takenAt > 4500ms; }, 60s));
    EXPECT_EQ(controller.model().phase(), SharePhase{Kind::sending}) << "the host is still at work";

    replies.write({{{SharePasteboards::replyType, *taken + "\nsent\nKitchen iPad"}}});
    ASSERT_TRUE(processEventsUntil([&] { return controller.model().phase() != SharePhase{Kind::sending}; }, 60s));
    EXPECT_EQ(controller.model().phase(), SharePhase::sent("Kitchen iPad"));
}

TEST_F(ShareRequestTest, WithNobodyAnsweringTheRequestIsTakenDownAfterThirtyReads) {
    const auto sentAt = std::chrono::steady_clock::now();
    sendAndAnswer(std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - sentAt;
    EXPECT_EQ(controller.model().phase(), SharePhase{Kind::hostNotRunning});
    EXPECT_GE(waited, 2900ms) << "30 reads 0.1 s apart";
    EXPECT_TRUE(requests.items().empty());
    EXPECT_TRUE(requests.types().empty());
    EXPECT_TRUE(ends.empty());
}

TEST(ShareWithoutRuntimeFolderTest, NoUsableRuntimeFolderMeansNoHostToAsk) {
    application();
    TemporaryFolder elsewhere{"amberglade-share-open"};
    // Open to others: no host would keep its boards there.
    std::filesystem::permissions(elsewhere.path(), std::filesystem::perms::all);
    ScopedEnvironment environment{"XDG_RUNTIME_DIR", elsewhere.path().string()};
    share::ShareViewController controller(nullptr);
    controller.loadItems({"/home/u/a.txt"});
    controller.send();
    EXPECT_EQ(controller.model().phase(), SharePhase{Kind::hostNotRunning});
}

// The host started without XDG_RUNTIME_DIR keeps its boards in a folder of ours in the temporary
// folder, and so does the share program.
TEST(ShareWithoutRuntimeFolderTest, WithoutXdgRuntimeDirTheHostIsFoundInTheTemporaryFolder) {
    application();
    TemporaryFolder temporary{"amberglade-share-temporary"};
    ScopedEnvironment temporaryFolder{"TMPDIR", temporary.path().string()};
    ScopedEnvironment noRuntimeFolder{"XDG_RUNTIME_DIR", std::nullopt};
    NamedBoard requests{SharePasteboards::request};
    NamedBoard replies{SharePasteboards::reply};
    share::ShareViewController controller(nullptr);
    controller.loadItems({"/home/u/a.txt"});
    controller.send();
    ASSERT_TRUE(processEventsUntil([&] {
        if (const auto id = requests.string(SharePasteboards::requestIDType)) {
            requests.clear();
            replies.write({{{SharePasteboards::replyType, *id + "\nnone\n"}}});
        }
        return controller.model().phase() != SharePhase{Kind::sending};
    }));
    EXPECT_EQ(controller.model().phase(), SharePhase{Kind::noDevice});
}

}  // namespace
}  // namespace amberglade::testing

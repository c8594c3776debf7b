#include "amberglade/app/ShareRequests.h"

#include "amberglade/app/Server.h"
#include "amberglade/core/Log.h"
#include "amberglade/core/SharePasteboards.h"
#include "amberglade/core/VirtualClock.h"

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace amberglade::app {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using Paths = std::vector<std::filesystem::path>;

// The share program's side of the boards, and the host's watcher on a main queue driven by the
// test on a virtual clock.
class ShareRequestsTest : public ::testing::Test {
protected:
    ShareRequestsTest() { Log::startRecording(); }
    ~ShareRequestsTest() override {
        // The poll timer still waiting on the virtual clock refers to the main queue; it fires
        // into nothing once the watcher is gone, and must do so before the queue goes.
        watcher.reset();
        advance(ShareRequests::pollInterval);
        Log::stopRecording();
    }

    // The host's side answers at once, as with no Viewer or from the main queue, or holds the
    // answer back for the test to give.
    void make() {
        watcher = ShareRequests::make(main.queue());
        ASSERT_TRUE(watcher);
        watcher->onShare = [this](Paths files, ShareRequests::Answer answer) {
            shares.push_back(std::move(files));
            if (holdAnswers) {
                held.push_back(std::move(answer));
            } else if (viewer) {
                answer({{Server::OfferResult::Outcome::offered, *viewer}, {}});
            } else {
                answer({});
            }
        };
    }

    // As the share program writes a request: clear, then the id item and one item per URL.
    void leaveRequest(const std::string& id, const std::vector<std::string>& urls) {
        requests.clear();
        std::vector<NamedBoard::Item> items{{{SharePasteboards::requestIDType, id}}};
        for (const auto& url : urls) items.push_back({{SharePasteboards::fileURLType, url}});
        requests.write(items);
    }

    std::optional<std::string> reply() const { return replies.string(SharePasteboards::replyType); }

    void advance(Duration delay) {
        clock.advance(delay, [this] { main.runPending(); });
        main.runPending();
    }

    // Shares are offers to the Viewer, and are logged with them.
    bool logged(const std::string& message) const {
        const auto records = Log::recorded();
        return std::any_of(records.begin(), records.end(), [&](const auto& record) {
            return record.category == "Connection" && record.message == message;
        });
    }

    TemporaryFolder runtime{"amberglade-share"};
    ScopedEnvironment runtimeFolder{"XDG_RUNTIME_DIR", runtime.path().string()};
    VirtualClock clock;
    MainQueue main{[] {}, &clock};
    NamedBoard requests{SharePasteboards::request, runtime.path()};
    NamedBoard replies{SharePasteboards::reply, runtime.path()};
    std::shared_ptr<ShareRequests> watcher;
    std::optional<std::string> viewer;
    bool holdAnswers = false;
    std::vector<ShareRequests::Answer> held;
    std::vector<Paths> shares;
};

TEST_F(ShareRequestsTest, AConnectedViewerGetsTheFilesAndIsNamedInTheReply) {
    viewer = "Kitchen iPad";
    make();
    watcher->start();
    leaveRequest("9C1A2B3D-0000-4000-8000-00000000000A",
                 {"file:///home/ann/notes.txt", "file://localhost/home/ann/My%20Photos"});
    advance(ShareRequests::pollInterval);

    EXPECT_EQ(reply(), "9C1A2B3D-0000-4000-8000-00000000000A\nsent\nKitchen iPad");
    EXPECT_EQ(shares, (std::vector<Paths>{{"/home/ann/notes.txt", "/home/ann/My Photos"}}));
    EXPECT_TRUE(requests.types().empty()) << "the host clears a request it has read";
    EXPECT_TRUE(logged("The file manager shared 2 items: offered"));
}

TEST_F(ShareRequestsTest, WithoutAViewerTheReplySaysNoneWithAnEmptyThirdLine) {
    make();
    leaveRequest("ID-1", {"file:///home/ann/notes.txt"});
    watcher->poll();

    EXPECT_EQ(reply(), "ID-1\nnone\n");
    EXPECT_EQ(shares.size(), 1u);
    EXPECT_TRUE(logged("The file manager shared 1 item: no device connected"));
}

// The reply waits for what became of the files, however long zipping takes; the request is off the
// board meanwhile, so the share program knows the host took it. Each field stays on its line.
TEST_F(ShareRequestsTest, TheReplyTellsWhatBecameOfTheFilesOnceKnown) {
    using Outcome = Server::OfferResult::Outcome;
    struct Case {
        const char* name;
        ShareOutcome outcome;
        std::string reply;
        std::string logged;
    };
    const Case cases[] = {
        {"offered", {{Outcome::offered, "Kitchen iPad"}, {}}, "ID\nsent\nKitchen iPad", "offered"},
        {"no Viewer", {{Outcome::noViewer, ""}, {}}, "ID\nnone\n", "no device connected"},
        {"no Downloads folder",
         {{Outcome::notOffered, "Kitchen iPad can't receive files: this computer has no Downloads folder"}, {}},
         "ID\nfailed\nKitchen iPad can't receive files: this computer has no Downloads folder",
         "nothing offered"},
        {"a reason on two lines",
         {{Outcome::notOffered, "Couldn't pack A\nB: No space"}, {}},
         "ID\nfailed\nCouldn't pack A B: No space",
         "nothing offered"},
        {"a Viewer's name that would forge lines",
         {{Outcome::offered, "Kitchen\r\nnone\n"}, {}},
         "ID\nsent\nKitchen  none ",
         "offered"},
        {"items left out of a folder",
         {{Outcome::offered, "Kitchen iPad"}, {"Photos/pipe", "Photos/a\nsocket"}},
         "ID\nsent\nKitchen iPad\nLeft out Photos/pipe and Photos/a socket: they are neither files nor folders",
         "offered"},
    };
    holdAnswers = true;
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log::startRecording();
        held.clear();
        replies.clear();
        leaveRequest("ID", {"file:///home/ann/Photos"});
        watcher->poll();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(requests.types().empty()) << "taken off the board at once";
        EXPECT_FALSE(reply()) << "no answer before the host knows it";

        held.front()(c.outcome);
        EXPECT_EQ(reply(), c.reply);
        EXPECT_TRUE(logged("The file manager shared 1 item: " + c.logged));
    }
}

TEST_F(ShareRequestsTest, PollsEveryHalfSecondOnceStarted) {
    make();
    watcher->start();
    leaveRequest("ID-1", {"file:///a"});
    advance(ShareRequests::pollInterval * 4 / 5);
    EXPECT_FALSE(reply());
    advance(ShareRequests::pollInterval / 5);
    EXPECT_EQ(reply(), "ID-1\nnone\n");

    leaveRequest("ID-2", {"file:///b"});
    advance(ShareRequests::pollInterval);
    EXPECT_EQ(reply(), "ID-2\nnone\n");
    EXPECT_EQ(replies.items().size(), 1u) << "the host clears the reply board before each reply";
}

TEST_F(ShareRequestsTest, ARequestLeftBeforeTheHostStartedIsNotAnswered) {
    leaveRequest("OLD", {"file:///a"});
    make();
    watcher->poll();
    EXPECT_TRUE(shares.empty());
    EXPECT_FALSE(reply());
}

TEST_F(ShareRequestsTest, APollBetweenTheClearAndTheWriteAnswersLater) {
    make();
    requests.clear();
    watcher->poll();
    requests.write({{{SharePasteboards::requestIDType, "ID-1"}}, {{SharePasteboards::fileURLType, "file:///a"}}});
    watcher->poll();
    EXPECT_EQ(reply(), "ID-1\nnone\n");
}

TEST_F(ShareRequestsTest, TheHostsOwnClearIsNotTakenForANewRequest) {
    make();
    leaveRequest("ID-1", {"file:///a"});
    watcher->poll();
    const auto repliesAfterAnswer = replies.changeCount();
    watcher->poll();
    watcher->poll();
    EXPECT_EQ(shares.size(), 1u);
    EXPECT_EQ(replies.changeCount(), repliesAfterAnswer);
}

struct UnansweredCase {
    std::string name;
    std::vector<NamedBoard::Item> items;
};

void PrintTo(const UnansweredCase& testCase, std::ostream* out) { *out << testCase.name; }

class UnansweredRequestTest : public ShareRequestsTest, public ::testing::WithParamInterface<UnansweredCase> {};

// Such a board is consumed without a reply and left as it is, so the share program times out.
TEST_P(UnansweredRequestTest, GetsNoReplyAndTheBoardIsLeft) {
    make();
    requests.clear();
    requests.write(GetParam().items);
    const auto count = requests.changeCount();
    watcher->poll();
    watcher->poll();

    EXPECT_TRUE(shares.empty());
    EXPECT_FALSE(reply());
    EXPECT_EQ(requests.changeCount(), count);
    EXPECT_EQ(requests.items(), GetParam().items);
}

const std::string idType = SharePasteboards::requestIDType;
const std::string urlType = SharePasteboards::fileURLType;

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredRequestTest,
    ::testing::Values(UnansweredCase{"NoFiles", {{{idType, "ID"}}}},
                      UnansweredCase{"NoRequestID", {{{urlType, "file:///a"}}}},
                      UnansweredCase{
                          "WebURL", {{{idType, "ID"}}, {{urlType, "file:///a"}}, {{urlType, "https://example.com/a"}}}},
                      UnansweredCase{"FileOnAnotherHost", {{{idType, "ID"}}, {{urlType, "file://server/share/a"}}}},
                      UnansweredCase{"RelativeFileURL", {{{idType, "ID"}}, {{urlType, "file:a"}}}},
                      UnansweredCase{"TwoURLsInOneItem", {{{idType, "ID"}}, {{urlType, "file:///a\r\nfile:///b"}}}},
                      UnansweredCase{"AnIDOnTwoLines", {{{idType, "ID\nsent"}}, {{urlType, "file:///a"}}}},
                      UnansweredCase{"AnItemThatIsNoURL", {{{idType, "ID"}}, {{"text/plain;charset=utf-8", "/a"}}}}),
    [](const auto& test) { return test.param.name; });

TEST_F(ShareRequestsTest, WithoutAUsableRuntimeFolderTheHostDoesNotWatch) {
    TemporaryFolder openToOthers{"amberglade-share-open"};
    std::filesystem::permissions(openToOthers.path(), std::filesystem::perms::all);
    ScopedEnvironment unusable("XDG_RUNTIME_DIR", openToOthers.path().string());
    EXPECT_FALSE(ShareRequests::make(main.queue()));
    const auto records = Log::recorded();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, LogLevel::error);
}

TEST_F(ShareRequestsTest, ABrokenRequestBoardIsLoggedOnceAndNeverThrows) {
    make();
    const auto boardFile =
        runtime.path() / "amberglade" / "boards" / (std::string(SharePasteboards::request) + ".json");
    std::filesystem::remove(boardFile);
    std::filesystem::create_symlink("/dev/null", boardFile);
    EXPECT_NO_THROW(watcher->poll());
    EXPECT_NO_THROW(watcher->poll());
    const auto records = Log::recorded();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& record) { return record.level == LogLevel::error; }),
              1);
}

}  // namespace
}  // namespace amberglade::app

// The clipboard reader on a private X server, against owners of the test's own: ones that answer,
// ones that send large formats in pieces, and ones that hang.

#include "ClipboardOwner.h"
#include "HelperMissing.h"
#include "PrivateXServer.h"

#include "amberglade/core/BlockingWorker.h"
#include "amberglade/desktop/ClipboardReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;
using desktop::ClipboardCopy;
using desktop::ClipboardReader;
using Outcome = ClipboardCopy::Outcome;
using Answers = ClipboardOwner::Answers;

// Picks these formats, in this order, of whatever is offered.
ClipboardReader::Choice choosing(std::vector<ClipboardReader::Wanted> wanted) {
    return [wanted = std::move(wanted)](const std::vector<std::string>&) { return wanted; };
}

class ClipboardReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = PrivateXServer::start(640, 480, whyNot).release(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        if (!server) HELPER_MISSING() << "Xvfb could not start: " << whyNot;
    }
    void TearDown() override { BlockingWorker::waitForAll(); }

    // Asks for a read and waits for it, however long the reader takes.
    static ClipboardCopy read(ClipboardReader& reader, const ClipboardReader::Choice& choose) {
        return asked(reader, choose).get();
    }
    static std::future<ClipboardCopy> asked(ClipboardReader& reader, const ClipboardReader::Choice& choose) {
        auto answer = std::make_shared<std::promise<ClipboardCopy>>();
        reader.read(choose, [answer](ClipboardCopy copy) { answer->set_value(std::move(copy)); });
        return answer->get_future();
    }
    // Until the owner was asked `count` times, for at most ten seconds.
    static bool askedAtLeast(const ClipboardOwner& owner, std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (owner.asked().size() < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    static PrivateXServer* server;
    static std::string whyNot;
};

PrivateXServer* ClipboardReaderTest::server = nullptr;
std::string ClipboardReaderTest::whyNot;

TEST_F(ClipboardReaderTest, ReadsTheOfferedFormatsThenOnlyThoseChosen) {
    const auto reader = desktop::makeX11ClipboardReader();
    {
        const ClipboardCopy copy = read(*reader, choosing({{"UTF8_STRING", 100}}));
        EXPECT_EQ(copy.outcome, Outcome::empty) << "nobody owns the clipboard";
    }
    ClipboardOwner owner({{"UTF8_STRING", "Grüße"}, {"text/rtf", "{\\rtf1 Hi}"}, {"image/png", "PNG"}});
    std::vector<std::string> offered;
    const ClipboardCopy copy = read(*reader, [&](const std::vector<std::string>& formats) {
        offered = formats;
        return std::vector<ClipboardReader::Wanted>{{"text/html", 100}, {"text/rtf", 100}, {"UTF8_STRING", 100}};
    });
    EXPECT_EQ(copy.outcome, Outcome::copied);
    EXPECT_EQ(offered, (std::vector<std::string>{"TARGETS", "UTF8_STRING", "text/rtf", "image/png"}));
    EXPECT_EQ(copy.offered, offered);
    EXPECT_EQ(copy.formats,
              (std::map<std::string, std::string>{{"UTF8_STRING", "Grüße"}, {"text/rtf", "{\\rtf1 Hi}"}}));
    EXPECT_TRUE(copy.tooLarge.empty());
    EXPECT_EQ(owner.asked(), (std::vector<std::string>{"TARGETS", "text/rtf", "UTF8_STRING"}))
        << "only what was chosen and offered is asked for";
}

TEST_F(ClipboardReaderTest, LargeFormatsArriveWholeOrNotAtAll) {
    std::string large(300 * 1024, 'x');
    for (std::size_t index = 0; index < large.size(); index += 997) large[index] = static_cast<char>('a' + index % 26);
    struct Case {
        const char* name;
        std::size_t incrementSize;  // 0: in one piece
        std::size_t mostBytes;
        bool arrives;
    };
    const Case cases[] = {
        {"in one piece", 0, large.size(), true},
        {"in one piece, over the limit", 0, large.size() - 1, false},
        {"in pieces", 64 * 1024, large.size(), true},
        // The owner tells only the size of a piece beforehand: the limit is found counting the pieces.
        {"in pieces, over the limit with the last", 64 * 1024, large.size() - 1, false},
    };
    const auto reader = desktop::makeX11ClipboardReader();
    for (const Case& each : cases) {
        ClipboardOwner owner({{"text/plain", large}, {"text/rtf", "{}"}}, Answers::everything, each.incrementSize);
        const ClipboardCopy copy = read(*reader, choosing({{"text/plain", each.mostBytes}, {"text/rtf", 10}}));
        EXPECT_EQ(copy.outcome, Outcome::copied) << each.name;
        EXPECT_EQ(copy.formats.count("text/plain") == 1, each.arrives) << each.name;
        if (each.arrives) {
            EXPECT_TRUE(copy.formats.at("text/plain") == large) << each.name;
        }
        EXPECT_EQ(copy.tooLarge, each.arrives ? std::vector<std::string>{} : std::vector<std::string>{"text/plain"})
            << each.name;
        EXPECT_EQ(copy.formats.count("text/rtf"), 1u) << each.name << ": the next format still comes";
    }
}

TEST_F(ClipboardReaderTest, AnOwnerThatHangsGetsOneDeadlineForTheWholeRead) {
    // Short, as every hang costs the test this long; so on a busy machine even an answer may miss it,
    // and a read is then asked again until the owner was asked as far as it answers.
    const auto reader = desktop::makeX11ClipboardReader(500ms);
    const auto until = std::chrono::steady_clock::now() + 60s;
    struct Case {
        Answers answers;
        std::set<std::string> asked;
        std::string hangsOn;
    };
    const Case cases[] = {
        {Answers::nothing, {"TARGETS"}, "TARGETS"},
        // Asked for three formats, a deadline for each would ask for all three.
        {Answers::onlyTargets, {"TARGETS", "UTF8_STRING"}, "UTF8_STRING"},
    };
    for (const Case& each : cases) {
        ClipboardOwner owner({{"UTF8_STRING", "a"}, {"text/rtf", "b"}, {"text/html", "c"}}, each.answers);
        auto askedFor = [&] {
            const auto asked = owner.asked();
            return std::set<std::string>(asked.begin(), asked.end());
        };
        while (!askedFor().contains(each.hangsOn)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the owner was never asked for " << each.hangsOn;
            const ClipboardCopy copy =
                read(*reader, choosing({{"UTF8_STRING", 100}, {"text/rtf", 100}, {"text/html", 100}}));
            EXPECT_EQ(copy.outcome, Outcome::unanswered);
            EXPECT_TRUE(copy.formats.empty());
        }
        EXPECT_EQ(askedFor(), each.asked);
    }
    ClipboardOwner answering(ClipboardOwner::Formats{{"UTF8_STRING", "after the hang"}});
    ClipboardCopy copy;
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no read after the hang was answered";
        copy = read(*reader, choosing({{"UTF8_STRING", 100}}));
    } while (copy.outcome == Outcome::unanswered);
    EXPECT_EQ(copy.outcome, Outcome::copied);
    EXPECT_EQ(copy.formats, (std::map<std::string, std::string>{{"UTF8_STRING", "after the hang"}}));
}

TEST_F(ClipboardReaderTest, ANewOwnerEndsTheReadOfTheOneThatHangs) {
    // Far longer than the test waits for the new owner to be noticed.
    const auto reader = desktop::makeX11ClipboardReader(60s);
    auto hanging = std::make_unique<ClipboardOwner>(ClipboardOwner::Formats{{"UTF8_STRING", "a"}}, Answers::nothing);
    std::future<ClipboardCopy> underWay = asked(*reader, choosing({{"UTF8_STRING", 100}}));
    ASSERT_TRUE(askedAtLeast(*hanging, 1));
    ClipboardOwner next(ClipboardOwner::Formats{{"UTF8_STRING", "copied next"}});
    ASSERT_EQ(underWay.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(underWay.get().outcome, Outcome::changed);

    const ClipboardCopy copy = read(*reader, choosing({{"UTF8_STRING", 100}}));
    EXPECT_EQ(copy.formats, (std::map<std::string, std::string>{{"UTF8_STRING", "copied next"}}));
}

}  // namespace
}  // namespace amberglade::testing

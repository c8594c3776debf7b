/*
 * Tests copying files between a host session and a Viewer played by the test, over a real
 * connection between the two. The host side is a FileExchange fed from the session's events on the
 * server queue. The Viewer side sends raw messages, or uses its own FileSender and FileReceiver,
 * and reads the host's replies from its event record. An offer is answered by an accept or by a
 * cancel and an error, then chunks flow, and the receiving side confirms. Work happens on several
 * queues, so tests wait for a message, event or file before checking its effects.
 */
#include "FileTestSupport.h"
#include "MessagingTestSupport.h"

#include "amberglade/session/FileExchange.h"
#include "amberglade/transport/FileTransfer.h"

#include <gmock/gmock.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>

namespace amberglade::testing {

using namespace amberglade::session;
using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

using ExchangeEvents = EventRecorder<FileExchange::Event>;
// How long a wait behind megabytes of video may take, under sanitizers, on a machine running other
// tests at once.
constexpr std::chrono::milliseconds behindVideo = 60s;

// Builds the whole expected message, so comparisons cover the code and the absent version range as
// well as the text.
const ErrorMessage transferFailed(std::string_view detail) {
    return ErrorMessage{ErrorMessage::Code::transferFailed, std::string(detail), std::nullopt};
}

// A host session with its file exchange, fed every message as the viewer session would, and a
// dialed Viewer played by the test.
class FileExchangeTest : public MessagingTest {
protected:
    void SetUp() override {
        MessagingTest::SetUp();
        // The folder exists before the exchange is made.
        fs::create_directories(downloads);
        startListener();
        viewer = dialViewer();
        // The connection has to be ready before the Viewer can say Hello, and the host side is
        // picked up after that.
        ASSERT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
        viewer.session->send(Hello{1, "Viewer"});
        host = nextHostSession(false);
        ASSERT_TRUE(host.session);

        // The gate below holds its own reference to the session, so it does not depend on the
        // `host` member.
        auto session = host.session;
        // The exchange is made before the session starts, because the event handler uses it from
        // the first message on.
        exchange = FileExchange::make(
            host.session, downloads,
            [this, session] {
                // As the viewer session gives it: files wait while a video frame is still being sent.
                const bool mayGo = session->pendingVideoCount(StreamKind::primary) < 2;
                if (!mayGo) ++heldBack;
                return mayGo;
            },
            exchangeEvents->handler(), [this](const fs::path&) { return freeBytes.load(); });
        // Each event is recorded before the exchange acts on it. A closed session closes the
        // exchange too, which is what cleans up transfers cut off midway.
        host.session->start([this, record = host.events->handler()](const MessageSession::Event& event) {
            record(event);
            if (const auto* arrived = std::get_if<MessageSession::Message>(&event)) exchange->handle(arrived->message);
            if (std::holds_alternative<MessageSession::Closed>(event)) exchange->close();
        });
        // Waits for the Viewer's Hello, then marks the session trusted on the server queue, where
        // the tests also call the exchange.
        ASSERT_TRUE(waitMessages(*host.events, 1));
        serverQueue.sync([&] { host.session->setTrusted(); });
    }

    void TearDown() override {
        // Closed on its own queue before the base class takes the sessions down. After a lost
        // connection this is a second close, so closing twice has to be harmless.
        serverQueue.sync([&] { exchange->close(); });
        MessagingTest::TearDown();
    }

    // The Viewer's record is read in place: copied at every look, its megabytes of video would
    // hold up the Viewer's queue, which waits for the record to take each message it receives.
    template <class M, class Visit>
    static void eachFromHost(const std::vector<MessageSession::Event>& events, Visit&& visit) {
        // Events of other kinds and messages of other types are passed over, and matches are
        // visited in order of arrival.
        for (const auto& event : events) {
            const auto* arrived = std::get_if<MessageSession::Message>(&event);
            if (!arrived) continue;
            if (const auto* match = std::get_if<M>(&arrived->message)) visit(*match);
        }
    }
    template <class M>
    static std::size_t countFromHost(const std::vector<MessageSession::Event>& events) {
        std::size_t count = 0;
        eachFromHost<M>(events, [&](const M&) { ++count; });
        return count;
    }
    template <class M>
    std::vector<M> fromHost() const {
        // Copies just the matching messages while looking at the record. Callers get a snapshot,
        // which later arrivals do not change.
        return viewer.events->inspect([](const std::vector<MessageSession::Event>& events) {
            std::vector<M> found;
            eachFromHost<M>(events, [&](const M& message) { found.push_back(message); });
            return found;
        });
    }
    template <class M>
    bool waitFromHost(std::size_t count = 1, std::chrono::milliseconds timeout = 15s) const {
        // The count covers the whole record since the test began, so a caller waiting for a new
        // message must add the number already there.
        return viewer.events->waitUntil(
            [count](const std::vector<MessageSession::Event>& events) { return countFromHost<M>(events) >= count; },
            timeout);
    }
    // Messages from the host other than file chunks, in order.
    std::vector<Message> hostReplies() const {
        std::vector<Message> replies;
        for (const auto& message : messagesOf(*viewer.events)) {
            // Chunks are left out because their number depends on file size, which would make
            // exact reply lists unwieldy.
            if (!std::holds_alternative<FileChunk>(message)) replies.push_back(message);
        }
        return replies;
    }

    fs::path sourceFile(const std::string& name, std::size_t size) {
        fs::path path = source.path() / name;
        // The pattern's seed is the size plus the name's length, such as 65,537 + 9 for
        // "photo.jpg", so files in one test tend to differ in content as well as length.
        writeFile(path, patternBytes(size, static_cast<std::uint32_t>(size + name.size())));
        return path;
    }

    // The Viewer offers files and, once the host accepts, sends them with a sender of its own.
    std::shared_ptr<SenderReport> viewerSends(std::uint32_t transferID, const std::vector<fs::path>& files,
                                              std::function<bool()> mayContinue = {}) {
        const FileOffer offer = fileOffer(transferID, files);
        // Counted before the offer goes out, so an accept for an earlier transfer cannot pass for
        // this one.
        const std::size_t acceptsBefore = fromHost<FileAccept>().size();
        viewer.session->send(offer);
        auto report = std::make_shared<SenderReport>();
        // Without an accept the report comes back with no sender behind it, and the caller's
        // waitFinished is where the failure shows.
        if (!waitFromHost<FileAccept>(acceptsBefore + 1)) return report;
        std::vector<FileSender::File> sent;
        for (std::size_t index = 0; index < files.size(); ++index)
            sent.push_back({files[index], offer.items[index].size});
        auto sender = FileSender::make(transferID, std::move(sent), viewer.session, std::move(mayContinue), {},
                                       report->onFinish());
        // Kept until the fixture goes, since the caller gets the report and not the sender.
        viewerSenders.push_back(sender);
        sender->start();
        return report;
    }

    // The Viewer accepts the host's offer, saves the chunks in its own folder and reports it saved.
    std::vector<fs::path> viewerReceives(const FileOffer& offer) {
        viewer.session->send(FileAccept{offer.transferID});
        // Adds up the bytes of this transfer alone, so chunks of another one do not count. An
        // offer of empty files is whole at once, with zero of zero bytes.
        const auto arrivedWhole = [&](const std::vector<MessageSession::Event>& events) {
            std::uint64_t bytes = 0;
            eachFromHost<FileChunk>(events, [&](const FileChunk& chunk) {
                if (chunk.transferID == offer.transferID) bytes += chunk.data.size();
            });
            return bytes == offer.totalSize();
        };
        // Uses the long limit because chunks may have to wait behind large video frames. An empty
        // result means the transfer did not arrive.
        if (!viewer.events->waitUntil(arrivedWhole, behindVideo)) return {};
        // Saving starts once all the bytes are on record. The chunks are then replayed in the
        // order they came.
        FileReceiver receiver(offer, viewerFolder.path());
        for (const auto& chunk : fromHost<FileChunk>()) {
            if (chunk.transferID == offer.transferID) receiver.receive(chunk);
        }
        if (!receiver.isComplete()) return {};
        // The host learns that its files were saved from this message alone, so it is sent after
        // the receiver is complete.
        viewer.session->send(FileReceived{offer.transferID});
        std::vector<fs::path> saved;
        for (const auto& url : receiver.savedURLs()) saved.push_back(*url);
        return saved;
    }

    // The host's answer to an offer from the Viewer: an accept, or a cancel and an error.
    std::vector<Message> answerToOffer(const FileOffer& offer) {
        // Marks where earlier replies end, so the slice returned below holds just this offer's
        // answer.
        const std::size_t before = hostReplies().size();
        viewer.session->send(offer);
        const auto answered = [&] {
            const auto all = hostReplies();
            // A cancel alone is not the end of an answer, since the error follows it. The size
            // check comes first, because the last reply may still be the accept of an earlier
            // offer.
            return all.size() > before &&
                   (std::holds_alternative<FileAccept>(all.back()) || std::holds_alternative<ErrorMessage>(all.back()));
        };
        EXPECT_TRUE(eventually(answered));
        const auto all = hostReplies();
        return std::vector<Message>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }

    void sendChunkFromViewer(FileChunk chunk) {
        // Runs the send on the Viewer's queue and returns once it has been called, not once the
        // chunk has arrived.
        clientQueue.sync([&] { viewer.session->send(std::move(chunk)); });
    }

    std::vector<FileExchange::Received> received() const { return exchangeEvents->all<FileExchange::Received>(); }

    TemporaryFolder temp;
    // Built from `temp`, which therefore has to be declared above it.
    const fs::path downloads = temp.path() / "Downloads";
    TemporaryFolder source;
    TemporaryFolder viewerFolder;
    RecordedSession viewer;
    RecordedSession host;
    std::shared_ptr<FileExchange> exchange;
    std::shared_ptr<ExchangeEvents> exchangeEvents = std::make_shared<ExchangeEvents>();
    // Read by the exchange's free-space callback while tests change it from their own thread,
    // hence atomic. The default is the largest value, so space matters only where a test lowers
    // it.
    std::atomic<std::uint64_t> freeBytes{std::numeric_limits<std::uint64_t>::max()};
    // Counts how often the gate told a sender to wait, so a test can prove that holding back took
    // place.
    std::atomic<int> heldBack{0};
    std::vector<std::shared_ptr<FileSender>> viewerSenders;
};

TEST_F(FileExchangeTest, FilesTravelWholeInBothDirections) {
    // The sizes cover an empty file, one byte more than 64 KiB, and a file several times that.
    const std::vector<fs::path> fromViewer = {sourceFile("empty.txt", 0), sourceFile("photo.jpg", 65'537),
                                              sourceFile("movie.mov", 300'000)};
    const auto report = viewerSends(FileOffer::viewerBit | 1, fromViewer);
    ASSERT_TRUE(report->waitFinished());
    // A finish carries an error if there was one, so an empty value means success.
    EXPECT_FALSE(report->finishes().front());
    ASSERT_TRUE(exchangeEvents->waitFor<FileExchange::Received>());
    ASSERT_TRUE(waitFromHost<FileReceived>());
    EXPECT_EQ(fromHost<FileReceived>().front().transferID, FileOffer::viewerBit | 1);
    const auto saved = received().front().files;
    ASSERT_EQ(saved.size(), fromViewer.size());
    for (std::size_t index = 0; index < saved.size(); ++index) {
        EXPECT_EQ(saved[index], downloads / fromViewer[index].filename());
        EXPECT_EQ(readFile(saved[index]), readFile(fromViewer[index])) << saved[index];
    }
    // The exact listing also shows that no partial files remain.
    EXPECT_THAT(folderEntries(downloads), ElementsAre("empty.txt", "movie.mov", "photo.jpg"));

    const std::vector<fs::path> fromMac = {sourceFile("notes.md", 1'234), sourceFile("archive.zip", 500'000)};
    serverQueue.sync([&] { exchange->offerCopiedFiles(fromMac); });
    ASSERT_TRUE(waitFromHost<FileOffer>());
    const FileOffer offer = fromHost<FileOffer>().front();
    // The host counts its transfers from 1 and leaves the Viewer's bit clear, so ids chosen by the
    // two sides cannot collide.
    EXPECT_EQ(offer.transferID, 1u);
    EXPECT_EQ(offer.items, (std::vector<FileOffer::Item>{{"notes.md", 1'234}, {"archive.zip", 500'000}}));
    const auto savedByViewer = viewerReceives(offer);
    ASSERT_EQ(savedByViewer.size(), fromMac.size());
    for (std::size_t index = 0; index < fromMac.size(); ++index) {
        EXPECT_EQ(readFile(savedByViewer[index]), readFile(fromMac[index])) << fromMac[index];
    }
    // The confirmation is the last message and the host answers nothing to it, so its log is where
    // the arrival can be seen.
    ASSERT_TRUE(eventually([] {
        for (const auto& record : Log::recorded()) {
            if (record.message == "The Viewer saved the files this computer sent") return true;
        }
        return false;
    }));
    EXPECT_TRUE(fromHost<ErrorMessage>().empty());
}

TEST_F(FileExchangeTest, EmptyOffersAreAcceptedAndSavedAtOnce) {
    viewer.session->send(FileOffer{FileOffer::viewerBit | 2, {{"blank.txt", 0}}});
    ASSERT_TRUE(waitFromHost<FileReceived>());
    // An empty file needs no chunk, so the confirmation directly follows the accept.
    EXPECT_THAT(hostReplies(), ElementsAre(Message(FileAccept{FileOffer::viewerBit | 2}),
                                           Message(FileReceived{FileOffer::viewerBit | 2})));
    ASSERT_TRUE(exchangeEvents->waitFor<FileExchange::Received>());
    EXPECT_EQ(received().front().files, std::vector<fs::path>{downloads / "blank.txt"});
    EXPECT_TRUE(fs::is_regular_file(downloads / "blank.txt"));
}

TEST_F(FileExchangeTest, OutgoingChunksWaitWhileTwoVideoFramesAreInFlight) {
    const fs::path file = sourceFile("clip.bin", 400'000);
    serverQueue.sync([&] { exchange->offerCopiedFiles({file}); });
    ASSERT_TRUE(waitFromHost<FileOffer>());
    const FileOffer offer = fromHost<FileOffer>().front();

    // Looked at on the server queue the moment the first frame went to its stream, before the
    // sender can go on: until then no chunk may have left the host.
    struct Chunks {
        std::size_t atViewer = 0;
        std::int64_t inFlight = 0;
    };
    // Shared between the test and the completion handler, so the promise stays alive even if the
    // wait below gives up first.
    const auto whenFirstFrameSent = std::make_shared<std::promise<Chunks>>();
    serverQueue.sync([&] {
        for (std::uint64_t sequence = 0; sequence < 2; ++sequence) {
            MessageSession::SendCompletion sent;
            // The first frame alone reports back. Once it is done a single frame is pending, the
            // gate opens, and chunks may properly follow.
            if (sequence == 0) {
                sent = [this, whenFirstFrameSent](const std::optional<TransportError>&) {
                    // Counts chunks at the Viewer and those still in flight, because either would
                    // mean that one left the host too early.
                    whenFirstFrameSent->set_value(
                        {viewer.events->inspect(countFromHost<FileChunk>), host.session->pendingFileChunkCount()});
                };
            }
            // Each frame is 6 MiB, large enough to be still in transit when the sender first asks.
            // Two pending frames are the least that close the gate.
            host.session->send(VideoFrame{1, StreamKind::primary, sequence, 0, sequence == 0,
                                          patternBytes(6 * 1024 * 1024, static_cast<std::uint32_t>(sequence))},
                               std::move(sent));
        }
        // Accepted while both frames are still being sent.
        exchange->handle(FileAccept{offer.transferID});
    });
    auto firstFrameSent = whenFirstFrameSent->get_future();
    ASSERT_EQ(firstFrameSent.wait_for(behindVideo), std::future_status::ready);
    const Chunks chunks = firstFrameSent.get();
    EXPECT_EQ(chunks.atViewer, 0u);
    EXPECT_EQ(chunks.inFlight, 0);
    // Zero chunks prove nothing if the gate was never asked while closed, so at least one refusal
    // is required.
    EXPECT_GE(heldBack.load(), 1) << "the frames finished before the sender ever asked";

    // This accepts the same offer a second time, which a transfer already under way ignores.
    const auto saved = viewerReceives(offer);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(readFile(saved.front()), readFile(file));
    EXPECT_TRUE(waitFromHost<VideoFrame>(2, behindVideo));
}

TEST_F(FileExchangeTest, ANameTakenInDownloadsGetsTheNextFreeNumber) {
    // The plain name and number 2 are taken, so the search has to go on to 3.
    writeFile(downloads / "photo.jpg", Bytes{1});
    writeFile(downloads / "photo 2.jpg", Bytes{2});
    const fs::path file = sourceFile("photo.jpg", 70'000);
    const auto report = viewerSends(FileOffer::viewerBit | 3, {file});
    ASSERT_TRUE(exchangeEvents->waitFor<FileExchange::Received>());
    EXPECT_EQ(received().front().files, std::vector<fs::path>{downloads / "photo 3.jpg"});
    EXPECT_EQ(readFile(downloads / "photo 3.jpg"), readFile(file));
    EXPECT_EQ(readFile(downloads / "photo.jpg"), Bytes{1});
    EXPECT_EQ(readFile(downloads / "photo 2.jpg"), Bytes{2});
}

TEST_F(FileExchangeTest, HostileNamesLandInsideDownloadsWithoutReplacingAnything) {
    const fs::path outside = temp.path() / "precious";
    writeFile(outside, Bytes{9, 9});
    // The link leads out of the folder. Writing to "report.txt" through it would change `outside`,
    // so the link must count as a taken name.
    fs::create_symlink(outside, downloads / "report.txt");
    const std::vector<std::string> names = {"../escape.txt", "/etc/passwd",      ".profile",  "..",
                                            "a/b/c.txt",     "..\\..\\evil.txt", "report.txt"};
    const std::uint32_t transferID = FileOffer::viewerBit | 4;
    FileOffer offer{transferID, {}};
    for (const auto& name : names) offer.items.push_back({name, 4});
    viewer.session->send(offer);
    ASSERT_TRUE(waitFromHost<FileAccept>());
    // Each file is four bytes long, so a single chunk at offset zero completes it.
    for (std::size_t index = 0; index < names.size(); ++index) {
        sendChunkFromViewer(FileChunk{transferID, static_cast<std::uint16_t>(index), 0, Bytes{1, 2, 3, 4}});
    }
    ASSERT_TRUE(exchangeEvents->waitFor<FileExchange::Received>());

    const auto saved = received().front().files;
    ASSERT_EQ(saved.size(), names.size());
    for (std::size_t index = 0; index < names.size(); ++index) {
        // Whatever directories the offered name contained, the file sits directly in the folder.
        EXPECT_EQ(saved[index].parent_path(), downloads) << names[index];
        // A leading dot would hide the file, and ".." would name the parent folder.
        EXPECT_NE(saved[index].filename().string().front(), '.') << names[index];
        EXPECT_EQ(readFile(saved[index]), (Bytes{1, 2, 3, 4})) << names[index];
    }
    EXPECT_EQ(saved.back(), downloads / "report 2.txt");
    EXPECT_EQ(readFile(outside), (Bytes{9, 9}));
    // The first name would have put "escape.txt" here, next to the folder.
    EXPECT_THAT(folderEntries(temp.path()), ElementsAre("Downloads", "precious"));
    // Seven saved files and the link make eight entries: nothing was merged, replaced or left half
    // done.
    EXPECT_EQ(folderEntries(downloads).size(), names.size() + 1);
}

TEST_F(FileExchangeTest, AnOfferNeedsItsSizeAndAGibibyteFree) {
    struct Case {
        const char* name;
        std::vector<FileOffer::Item> items;
        std::uint64_t free;
        bool accepted;
    };
    constexpr std::uint64_t gibibyte = FileExchange::freeSpaceMargin;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // The last two cases wrap around 64 bits. Twice `most` / 2 + 1 is 2^64, which wraps to 0, and
    // `most` - `gibibyte` + 1 plus the margin does the same. Unchecked sums would make these
    // offers look tiny, so they must be refused even with all space free.
    const std::vector<Case> cases = {
        {"one byte short", {{"a", 10}}, gibibyte + 9, false},
        {"just enough", {{"a", 10}}, gibibyte + 10, true},
        {"sizes that overflow when added", {{"a", most / 2 + 1}, {"b", most / 2 + 1}}, most, false},
        {"a size that overflows with the margin", {{"a", most - gibibyte + 1}}, most, false},
    };
    std::uint32_t transferID = FileOffer::viewerBit | 10;
    for (const auto& [name, items, free, accepted] : cases) {
        SCOPED_TRACE(name);
        ++transferID;
        // Set before the offer is sent, because the exchange asks for the free space when it
        // decides.
        freeBytes = free;
        const std::size_t repliesBefore = hostReplies().size();
        viewer.session->send(FileOffer{transferID, items});
        // An accept is one message, a refusal is two.
        const std::size_t expected = accepted ? 1 : 2;
        ASSERT_TRUE(eventually([&] { return hostReplies().size() >= repliesBefore + expected; }));
        const auto all = hostReplies();
        const auto replies = std::vector<Message>(all.begin() + static_cast<std::ptrdiff_t>(repliesBefore), all.end());
        if (accepted) {
            EXPECT_THAT(replies, ElementsAre(Message(FileAccept{transferID})));
        } else {
            EXPECT_THAT(replies,
                        ElementsAre(Message(FileCancel{transferID}),
                                    Message(transferFailed("This computer doesn't have room for these files."))));
        }
    }
    // Refused offers leave nothing behind, and the accepted one has created no file before its
    // first chunk.
    EXPECT_TRUE(folderEntries(downloads).empty());
}

TEST_F(FileExchangeTest, RoomIsKeptForWhatAcceptedTransfersAreStillToWrite) {
    // Leaves 1,000 bytes to hand out. The figure stays fixed during the test, so the answers
    // change only with what the exchange has set aside.
    freeBytes = FileExchange::freeSpaceMargin + 1'000;
    const auto answerTo = [&](std::uint32_t transferID, std::uint64_t size) {
        return answerToOffer(FileOffer{transferID, {{"file.bin", size}}});
    };
    const auto accepted = [](std::uint32_t transferID) { return ElementsAre(Message(FileAccept{transferID})); };
    const auto refused = [](std::uint32_t transferID) {
        return ElementsAre(Message(FileCancel{transferID}),
                           Message(transferFailed("This computer doesn't have room for these files.")));
    };
    const std::uint32_t first = FileOffer::viewerBit | 20;

    // The first 600 bytes leave 400 free, so another 600 do not fit.
    EXPECT_THAT(answerTo(first, 600), accepted(first));
    EXPECT_THAT(answerTo(first + 1, 600), refused(first + 1));
    // What has arrived is on the volume already; only the rest is still to come.
    sendChunkFromViewer(FileChunk{first, 0, 0, Bytes(300, 1)});
    // The size on disk shows that the host has handled the chunk. The error code makes a file that
    // does not exist yet count as no match instead of throwing.
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return fs::file_size(downloads / FileReceiver::partialName(first, 0), error) == 300;
    }));
    // The first transfer still has 300 bytes to come, so 300 + 600 = 900 fits in 1,000. Another
    // 200 would make 1,100 and is refused.
    EXPECT_THAT(answerTo(first + 2, 600), accepted(first + 2));
    EXPECT_THAT(answerTo(first + 3, 200), refused(first + 3));
    // Cancelling both gives back all they held, so an offer of the full 1,000 bytes fits.
    viewer.session->send(FileCancel{first});
    viewer.session->send(FileCancel{first + 2});
    EXPECT_THAT(answerTo(first + 4, 1'000), accepted(first + 4));
}

TEST_F(FileExchangeTest, OnlyALimitedNumberOfIncomingTransfersRunAtOnce) {
    const std::uint32_t first = FileOffer::viewerBit | 40;
    const auto offerOf = [](std::uint32_t transferID) { return FileOffer{transferID, {{"file.bin", 10}}}; };
    // Fills every slot with transfers that get no data, so they all stay open.
    for (std::uint32_t transferID = first; transferID < first + FileExchange::mostIncomingTransfers; ++transferID) {
        ASSERT_THAT(answerToOffer(offerOf(transferID)), ElementsAre(Message(FileAccept{transferID})));
    }
    const std::uint32_t beyond = first + FileExchange::mostIncomingTransfers;
    EXPECT_THAT(answerToOffer(offerOf(beyond)),
                ElementsAre(Message(FileCancel{beyond}),
                            Message(transferFailed("This computer couldn't save files in its Downloads folder."))));
    // Ending one transfer frees its slot for the next offer.
    viewer.session->send(FileCancel{first});
    EXPECT_THAT(answerToOffer(offerOf(beyond + 1)), ElementsAre(Message(FileAccept{beyond + 1})));
}

TEST_F(FileExchangeTest, AnExchangeStartsByRemovingPartialFilesLeftBehind) {
    // Two days is old enough for a partial file to count as left behind.
    const auto longAgo = fs::file_time_type::clock::now() - 48h;
    const fs::path stale = downloads / FileReceiver::partialName(FileOffer::viewerBit | 1, 0);
    const fs::path fresh = downloads / FileReceiver::partialName(FileOffer::viewerBit | 2, 0);
    const fs::path oldFile = downloads / "old notes.txt";
    // Name and age both matter: `fresh` has just the partial name and `oldFile` just the age, so
    // `stale` alone may go.
    for (const auto& path : {stale, fresh, oldFile}) writeFile(path, Bytes{1});
    fs::last_write_time(stale, longAgo);
    fs::last_write_time(oldFile, longAgo);

    // Making an exchange does the clearing, so this second one is closed straight away. It runs
    // after the files are in place, since the fixture's own exchange started before them.
    serverQueue.sync([&] { FileExchange::make(host.session, downloads, [] { return true; }, {})->close(); });
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(oldFile));
}

TEST_F(FileExchangeTest, ABrokenIncomingTransferIsCancelledAndOnlyItsFinishedFilesStay) {
    const std::uint32_t transferID = FileOffer::viewerBit | 5;
    // Never accepted, so dropped without a word.
    sendChunkFromViewer(FileChunk{FileOffer::viewerBit | 99, 0, 0, Bytes{1}});
    viewer.session->send(FileOffer{transferID, {{"done.txt", 2}, {"half.txt", 10}}});
    ASSERT_TRUE(waitFromHost<FileAccept>());
    // A second offer under an id still being received is ignored.
    viewer.session->send(FileOffer{transferID, {{"other.txt", 1}}});
    // Both bytes arrive, so the first file is finished and must survive the failure of the second.
    sendChunkFromViewer(FileChunk{transferID, 0, 0, Bytes{1, 2}});
    sendChunkFromViewer(FileChunk{transferID, 1, 0, Bytes{1, 2, 3}});
    // Waits until the partial file exists, so that there is something to clean up when the
    // transfer breaks.
    ASSERT_TRUE(eventually([&] { return fs::exists(downloads / FileReceiver::partialName(transferID, 1)); }));
    // Offset 0 comes again although three bytes are already there. The chunk does not continue the
    // file, which breaks the transfer.
    sendChunkFromViewer(FileChunk{transferID, 1, 0, Bytes{1, 2, 3}});

    ASSERT_TRUE(waitFromHost<ErrorMessage>());
    // There is a single accept: neither the stray chunk nor the repeated offer got a reply.
    EXPECT_THAT(
        hostReplies(),
        ElementsAre(
            Message(FileAccept{transferID}), Message(FileCancel{transferID}),
            Message(transferFailed("A file from this device didn't arrive whole, so this computer discarded it."))));
    EXPECT_THAT(folderEntries(downloads), ElementsAre("done.txt"));
    // A transfer counts as received only when all its files are, so no event is raised for the
    // finished one.
    EXPECT_TRUE(received().empty());
}

TEST_F(FileExchangeTest, ASessionClosingMidTransferLeavesNoPartialFileAndFailsTheSender) {
    // The sender may go on three times and then stalls until `released` is set, which holds the
    // transfer partway through its 40 chunks. Both variables are captured by reference, so the
    // test waits for the sender to finish before it returns.
    std::atomic<int> permits{3};
    std::atomic<bool> released{false};
    const std::uint32_t transferID = FileOffer::viewerBit | 6;
    const auto report = viewerSends(transferID, {sourceFile("large.bin", 40 * FileChunk::size)},
                                    [&] { return released || permits-- > 0; });
    ASSERT_TRUE(eventually([&] { return fs::exists(downloads / FileReceiver::partialName(transferID, 0)); }));

    viewer.session->cancel();
    ASSERT_TRUE(host.events->waitFor<MessageSession::Closed>());
    // An empty block on the serial queue returns after the work queued ahead of it, including the
    // exchange's cleanup.
    serverQueue.sync([] {});
    EXPECT_TRUE(folderEntries(downloads).empty());
    EXPECT_TRUE(received().empty());

    // Lets the stalled sender go on, so it can find the session closed and finish with an error.
    released = true;
    ASSERT_TRUE(report->waitFinished());
    EXPECT_TRUE(report->finishes().front()) << "the Viewer's sender must not report the transfer as sent";
}

TEST_F(FileExchangeTest, NewCopiedFilesWithdrawTheOfferNotYetAccepted) {
    const fs::path first = sourceFile("first.txt", 10);
    const fs::path second = sourceFile("second.txt", 20);
    fs::create_directory(source.path() / "folder");
    std::vector<fs::path> tooMany;
    // Running up to and including the limit gives one file too many, 1,001.
    for (std::size_t index = 0; index <= FileOffer::mostItems; ++index) tooMany.push_back(first);

    std::vector<std::optional<std::string>> refusals;
    // All five calls run in one block on the server queue, so no accept from the Viewer can be
    // handled between them.
    serverQueue.sync([&] {
        refusals.push_back(exchange->offerCopiedFiles({first}));
        refusals.push_back(exchange->offerCopiedFiles({second}));
        refusals.push_back(exchange->offerCopiedFiles({first, source.path() / "folder"}));
        refusals.push_back(exchange->offerCopiedFiles(tooMany));
        refusals.push_back(exchange->offerCopiedFiles({second}));
    });
    // An empty value means the files were offered. Otherwise the text says why not, here for a
    // folder in the list and for too many files.
    EXPECT_THAT(refusals, ElementsAre(std::nullopt, std::nullopt, "Couldn't read folder: Is a directory",
                                      "1001 files are more than the 1000 that can go at once", std::nullopt));
    ASSERT_TRUE(waitFromHost<FileOffer>(3));
    // Each new copy withdraws the offer before it. The two refused attempts use up ids 3 and 4, so
    // the last offer is number 5, and offer 2 is cancelled just once.
    EXPECT_THAT(hostReplies(),
                ElementsAre(Message(fileOffer(1, {first})), Message(FileCancel{1}), Message(fileOffer(2, {second})),
                            Message(FileCancel{2}), Message(fileOffer(5, {second}))));

    // Accepting a withdrawn offer does nothing; accepting the live one twice sends it once.
    viewer.session->send(FileAccept{1});
    viewer.session->send(FileAccept{5});
    viewer.session->send(FileAccept{5});
    ASSERT_TRUE(waitFromHost<FileChunk>());
    // A second copy of the file would arrive after the first, so the test gives it time to show
    // up.
    std::this_thread::sleep_for(100ms);
    const auto chunks = fromHost<FileChunk>();
    ASSERT_EQ(chunks.size(), 1u);
    // The 20 bytes fit in one chunk, so the whole transfer is this message.
    EXPECT_EQ(chunks.front(), (FileChunk{5, 0, 0, readFile(second)}));
    const auto failures = fromHost<ErrorMessage>();
    EXPECT_TRUE(failures.empty());
}

TEST_F(FileExchangeTest, AnOutgoingTransferThatCannotReadItsFileFailsItForTheViewer) {
    const fs::path file = sourceFile("vanishing.txt", 100);
    serverQueue.sync([&] { exchange->offerCopiedFiles({file}); });
    ASSERT_TRUE(waitFromHost<FileOffer>());
    // Removed after the offer, which still lists its size, so the failure happens when sending
    // starts.
    fs::remove(file);
    viewer.session->send(FileAccept{1});
    ASSERT_TRUE(waitFromHost<ErrorMessage>());
    // The cancel comes first and the readable reason after it, as for a refused incoming offer.
    EXPECT_THAT(hostReplies(),
                ElementsAre(Message(FileOffer{1, {{"vanishing.txt", 100}}}), Message(FileCancel{1}),
                            Message(transferFailed("This computer couldn't read the files it was sending."))));
}

TEST(FileExchangeIDsTest, OutgoingTransferIDsWrapBeforeTheViewersBit) {
    EXPECT_EQ(FileExchange::transferIDAfter(1), 2u);
    EXPECT_EQ(FileExchange::transferIDAfter(FileExchange::lastTransferID - 1), FileExchange::lastTransferID);
    // The count goes back to 1 and not to 0. One step further would reach the bit that marks the
    // Viewer's transfers.
    EXPECT_EQ(FileExchange::transferIDAfter(FileExchange::lastTransferID), 1u);
    EXPECT_EQ(FileExchange::lastTransferID & FileOffer::viewerBit, 0u);
}

// Sets environment variables for one test and puts the old values back.
class Environment {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        // Saves just the first old value. A second call for the same name would otherwise save the
        // test's own setting and restore that.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            // Copied into a string at once, because the pointer from getenv may not stay valid
            // after setenv.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~Environment() {
        // An empty saved value means the variable was not set before, so it is removed and not set
        // to an empty string.
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DownloadsFolderTest, FollowsTheUserDirsSettings) {
    TemporaryFolder home;
    Environment environment;
    // Points the lookup at a temporary home and clears the other two variables, so the settings of
    // the machine running the test have no influence.
    environment.set("HOME", home.path().string());
    environment.set("XDG_CONFIG_HOME", std::nullopt);
    environment.set("XDG_DOWNLOAD_DIR", std::nullopt);

    EXPECT_EQ(downloadsFolder(), std::nullopt) << "no Downloads folder exists yet";
    fs::create_directories(home.path() / "Downloads");
    // Compared in canonical form, since the temporary folder's own path may contain links.
    EXPECT_EQ(downloadsFolder(), fs::canonical(home.path() / "Downloads"));

    fs::create_directories(home.path() / ".config");
    fs::create_directories(home.path() / "My Files" / "Incoming");
    // The setting follows a comment and an entry for another folder, uses $HOME and contains a
    // space, so each of these has to be handled. The temporary stream closes at the end of the
    // statement, so the file is complete before it is read.
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                              << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                              << "XDG_DOWNLOAD_DIR=\"$HOME/My Files/Incoming\"\n";
    EXPECT_EQ(downloadsFolder(), fs::canonical(home.path() / "My Files" / "Incoming"));

    TemporaryFolder config;
    fs::create_directories(home.path() / "elsewhere");
    fs::create_symlink(home.path() / "elsewhere", home.path() / "link");
    std::ofstream(config.path() / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (home.path() / "link").string() << "\"\n";
    // The file under .config still names "Incoming", so this result shows that XDG_CONFIG_HOME
    // decides which file is read.
    environment.set("XDG_CONFIG_HOME", config.path().string());
    EXPECT_EQ(downloadsFolder(), fs::canonical(home.path() / "elsewhere")) << "links are resolved";

    // The variable wins over the settings file, which still names the link.
    environment.set("XDG_DOWNLOAD_DIR", (home.path() / "Downloads").string());
    EXPECT_EQ(downloadsFolder(), fs::canonical(home.path() / "Downloads"));
    // A folder that does not exist gives no result, although the settings file and the default
    // folder would both offer one.
    environment.set("XDG_DOWNLOAD_DIR", (home.path() / "missing").string());
    EXPECT_EQ(downloadsFolder(), std::nullopt);
}

}  // namespace
}  // namespace amberglade::testing

#include "FileTestSupport.h"
#include "MessagingTestSupport.h"

#include "amberglade/transport/FileTransfer.h"
#include "amberglade/transport/UnusedNumber.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <atomic>
#include <bit>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<FileSender::SendError::Kind> sendErrorKind(const std::optional<TransportError>& error) {
    if (!error) return std::nullopt;
    if (auto sendError = error->as<FileSender::SendError>()) return sendError->kind;
    return std::nullopt;
}

std::vector<FileChunk> chunksOf(const SessionEvents& events) {
    std::vector<FileChunk> chunks;
    for (const auto& message : messagesOf(events)) {
        if (const auto* chunk = std::get_if<FileChunk>(&message)) chunks.push_back(*chunk);
    }
    return chunks;
}

// Senders over a real loopback session: the Viewer dialed the host and greeted it, so both ends
// can open their files stream.
class FileSenderTest : public MessagingTest {
protected:
    void SetUp() override {
        MessagingTest::SetUp();
        startListener();
        viewer = dialViewer();
        ASSERT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
        viewer.session->send(Hello{1, "Viewer"});
        host = nextHostSession();
        ASSERT_TRUE(host.session);
        ASSERT_TRUE(waitMessages(*host.events, 1));
        serverQueue.sync([&] { host.session->setTrusted(); });
    }

    // A file of `size` pattern bytes in the source folder, with the sender's description of it.
    FileSender::File makeFile(const std::string& name, std::size_t size) {
        const fs::path path = source.path() / name;
        writeFile(path, patternBytes(size, static_cast<std::uint32_t>(size)));
        return FileSender::File{path, size};
    }

    std::shared_ptr<FileSender> makeSender(const RecordedSession& from, std::uint32_t transferID,
                                           std::vector<FileSender::File> files,
                                           std::function<bool()> mayContinue = {}) {
        auto sender = FileSender::make(transferID, std::move(files), from.session, std::move(mayContinue),
                                       report->onProgress(), report->onFinish());
        // Senders are held only by their owner; completions and retries hold them weakly.
        senders.push_back(sender);
        return sender;
    }

    TemporaryFolder source;
    TemporaryFolder destination;
    RecordedSession viewer;
    RecordedSession host;
    std::shared_ptr<SenderReport> report = std::make_shared<SenderReport>();
    std::vector<std::shared_ptr<FileSender>> senders;
};

TEST(FileOfferTest, ListsRegularFilesInOrderWithNameAndSize) {
    TemporaryFolder folder;
    writeFile(folder.path() / "b.txt", Bytes(12, 1));
    writeFile(folder.path() / "a.bin", Bytes());
    fs::create_symlink(folder.path() / "b.txt", folder.path() / "link");

    const auto offer = fileOffer(42, {folder.path() / "b.txt", folder.path() / "a.bin", folder.path() / "link"});
    EXPECT_EQ(offer.transferID, 42u);
    EXPECT_EQ(offer.items, (std::vector<FileOffer::Item>{{"b.txt", 12}, {"a.bin", 0}, {"link", 12}}));
    EXPECT_TRUE(fileOffer(1, {}).items.empty());
}

TEST(FileOfferTest, RefusesFoldersAndMissingFiles) {
    TemporaryFolder folder;
    writeFile(folder.path() / "file", Bytes(3, 1));
    fs::create_directory(folder.path() / "folder");
    EXPECT_THROW(fileOffer(1, {folder.path() / "file", folder.path() / "folder"}), fs::filesystem_error);
    EXPECT_THROW(fileOffer(1, {folder.path() / "missing"}), fs::filesystem_error);
}

TEST(FreeSpaceTest, ReportsTheVolumeOfAFolderAndNothingForAMissingOne) {
    TemporaryFolder folder;
    EXPECT_GT(freeSpace(folder.path()), 0u);
    EXPECT_EQ(freeSpace(folder.path() / "missing" / "deeper"), 0u);
}

struct Direction {
    const char* name;
    bool fromViewer;
};

class FileSenderDirectionTest : public FileSenderTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(FileSenderDirectionTest, FilesArriveWholeInChunksOfAtMostTheWireLimit) {
    const bool fromViewer = GetParam().fromViewer;
    const auto& sending = fromViewer ? viewer : host;
    const auto& receiving = fromViewer ? host : viewer;
    const std::uint32_t transferID = fromViewer ? FileOffer::viewerBit | 7 : 7;
    const std::vector<FileSender::File> files = {makeFile("empty", 0), makeFile("one", 1),
                                                 makeFile("exact", FileChunk::size),
                                                 makeFile("over", FileChunk::size + 1), makeFile("big", 300'000)};
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;

    makeSender(sending, transferID, files)->start();
    ASSERT_TRUE(report->waitFinished());
    ASSERT_EQ(report->finishes().size(), 1u);
    EXPECT_FALSE(report->finishes().front()) << report->finishes().front()->description();
    ASSERT_FALSE(report->progress().empty());
    EXPECT_EQ(report->progress().back(), total);

    // The empty file yields no chunk; 65,536 bytes one; 65,537 bytes two; 300,000 bytes five.
    const std::size_t expectedChunks = 0 + 1 + 1 + 2 + 5;
    ASSERT_TRUE(eventually([&] { return chunksOf(*receiving.events).size() >= expectedChunks; }));
    const auto chunks = chunksOf(*receiving.events);
    ASSERT_EQ(chunks.size(), expectedChunks);
    std::vector<std::uint64_t> overOffsets;
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.transferID, transferID);
        EXPECT_LE(chunk.data.size(), FileChunk::size);
        if (chunk.index == 3) overOffsets.push_back(chunk.offset);
    }
    EXPECT_EQ(overOffsets, (std::vector<std::uint64_t>{0, FileChunk::size}));

    FileOffer offer;
    offer.transferID = transferID;
    for (const auto& file : files) offer.items.push_back({file.path.filename().string(), file.size});
    FileReceiver receiver(offer, destination.path());
    for (const auto& chunk : chunks) receiver.receive(chunk);
    ASSERT_TRUE(receiver.isComplete());
    EXPECT_EQ(receiver.receivedBytes(), total);
    for (std::size_t index = 0; index < files.size(); ++index) {
        EXPECT_EQ(*receiver.savedURLs()[index], destination.path() / files[index].path.filename());
        EXPECT_EQ(readFile(*receiver.savedURLs()[index]), readFile(files[index].path)) << files[index].path;
    }
}

INSTANTIATE_TEST_SUITE_P(BothEnds, FileSenderDirectionTest,
                         ::testing::Values(Direction{"FromViewer", true}, Direction{"FromHost", false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(FileSenderTest, NeverHasMoreThanEightChunkSendsInFlight) {
    // Asked just before each send, so what is already in flight then must stay below the bound.
    std::atomic<std::int64_t> mostBeforeASend{0};
    auto session = viewer.session;
    const auto files = std::vector{makeFile("large", 4 * 1024 * 1024)};
    makeSender(viewer, 1, files, [&, session] {
        const auto pending = session->pendingFileChunkCount();
        if (pending > mostBeforeASend) mostBeforeASend = pending;
        return true;
    })->start();
    ASSERT_TRUE(report->waitFinished());
    EXPECT_FALSE(report->finishes().front());
    EXPECT_GE(mostBeforeASend.load(), 1) << "the window never filled, so the bound went untested";
    EXPECT_LE(mostBeforeASend.load(), FileSender::mostInFlight - 1);
}

TEST_F(FileSenderTest, AHeldBackSenderPollsWithOneRetryAtATimeAndResumes) {
    std::atomic<bool> permitted{false};
    std::atomic<int> asked{0};
    const auto files = std::vector{makeFile("file", 200'000)};
    makeSender(viewer, 1, files, [&] {
        ++asked;
        return permitted.load();
    })->start();

    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(chunksOf(*host.events).empty());
    EXPECT_TRUE(report->finishes().empty());
    // About one question per 10 ms; several retries pending at once would multiply them.
    EXPECT_GE(asked.load(), 2);
    EXPECT_LE(asked.load(), 40);

    permitted = true;
    ASSERT_TRUE(report->waitFinished());
    EXPECT_FALSE(report->finishes().front());
    ASSERT_TRUE(eventually([&] { return chunksOf(*host.events).size() == 4; }));
}

TEST_F(FileSenderTest, OnAClosedSessionTheSenderFailsAtOnceWithoutSendingAnything) {
    viewer.session->cancel();
    ASSERT_TRUE(viewer.events->waitFor<MessageSession::Closed>());
    // Thousands of chunks' worth: a sender that counted each dropped chunk as sent would run
    // through all of them, one nested completion after another.
    const fs::path path = source.path() / "sparse";
    writeFile(path, Bytes());
    fs::resize_file(path, 512ull * 1024 * 1024);

    makeSender(viewer, 1, {{path, 512ull * 1024 * 1024}})->start();
    ASSERT_TRUE(report->waitFinished());
    clientQueue.sync([] {});
    ASSERT_EQ(report->finishes().size(), 1u);
    const auto error = report->finishes().front();
    ASSERT_TRUE(error) << "a closed session must never look like a finished transfer";
    const auto sessionError = error->as<MessageSession::SessionError>();
    ASSERT_TRUE(sessionError);
    EXPECT_EQ(sessionError->kind, MessageSession::SessionError::Kind::fileStreamUnavailable);
    EXPECT_TRUE(report->progress().empty());
}

TEST_F(FileSenderTest, ASessionClosingMidTransferEndsTheSenderWithAnError) {
    // Lets three chunks go, then holds the rest back until the session is gone.
    std::atomic<int> permits{3};
    std::atomic<bool> released{false};
    const auto files = std::vector{makeFile("file", 20 * FileChunk::size)};
    makeSender(host, 1, files, [&] { return released || permits-- > 0; })->start();
    ASSERT_TRUE(eventually([&] { return chunksOf(*viewer.events).size() == 3; }));

    serverQueue.sync([&] { host.session->cancel(); });
    ASSERT_TRUE(host.events->waitFor<MessageSession::Closed>());
    EXPECT_TRUE(report->finishes().empty());
    released = true;

    ASSERT_TRUE(report->waitFinished());
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(report->finishes().size(), 1u);
    EXPECT_TRUE(report->finishes().front());
}

TEST_F(FileSenderTest, AFileThatShrankAfterItsOfferEndsTheTransferWithAnError) {
    auto file = makeFile("file", 200'000);
    fs::resize_file(file.path, 100'000);

    makeSender(viewer, 1, {file})->start();
    ASSERT_TRUE(report->waitFinished());
    EXPECT_EQ(sendErrorKind(report->finishes().front()), FileSender::SendError::Kind::fileShrank);
    ASSERT_TRUE(eventually([&] { return chunksOf(*host.events).size() == 2; }));
    std::uint64_t sent = 0;
    for (const auto& chunk : chunksOf(*host.events)) sent += chunk.data.size();
    EXPECT_EQ(sent, 100'000u);
}

TEST_F(FileSenderTest, AFileThatGrewIsSentAsOffered) {
    auto file = makeFile("file", 1'000);
    writeFile(file.path, Bytes(5'000, 3));

    makeSender(viewer, 1, {file})->start();
    ASSERT_TRUE(report->waitFinished());
    EXPECT_FALSE(report->finishes().front());
    ASSERT_TRUE(eventually([&] { return chunksOf(*host.events).size() == 1; }));
    EXPECT_EQ(chunksOf(*host.events).front().data, Bytes(1'000, 3));
}

TEST_F(FileSenderTest, ACancelledSenderNeverFinishesEvenAsCompletionsArrive) {
    std::shared_ptr<FileSender> sender;
    std::atomic<int> asked{0};
    const auto files = std::vector{makeFile("file", 10 * FileChunk::size)};
    sender = makeSender(viewer, 1, files, [&] {
        // Cancelled from its own queue with chunks still in flight.
        if (++asked == 4) sender->cancel();
        return true;
    });
    sender->start();
    ASSERT_TRUE(eventually([&] { return chunksOf(*host.events).size() >= 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(chunksOf(*host.events).size(), 3u);
    EXPECT_TRUE(report->finishes().empty());
}

// Receivers, fed chunks directly.
class FileReceiverTest : public ::testing::Test {
protected:
    static FileOffer offerOf(std::uint32_t transferID, std::vector<FileOffer::Item> items) {
        return FileOffer{transferID, std::move(items)};
    }
    fs::path partialFile(std::uint32_t transferID, std::size_t index) const {
        return folder.path() / FileReceiver::partialName(transferID, index);
    }

    TemporaryFolder folder;
};

TEST_F(FileReceiverTest, RefusesEveryChunkItDoesNotExpectAndChangesNothing) {
    FileReceiver receiver(offerOf(5, {{"a", 10}, {"b", 4}}), folder.path());
    receiver.receive(FileChunk{5, 0, 0, Bytes{1, 2, 3}});
    receiver.receive(FileChunk{5, 1, 0, Bytes{4, 4, 4, 4}});
    ASSERT_TRUE(receiver.savedURLs()[1]);

    struct Case {
        const char* name;
        FileChunk chunk;
    };
    const std::vector<Case> cases = {
        {"repeated", FileChunk{5, 0, 0, Bytes{1, 2, 3}}},
        {"leaving a gap", FileChunk{5, 0, 4, Bytes{9}}},
        {"of a finished item", FileChunk{5, 1, 4, Bytes{9}}},
        {"running past the size", FileChunk{5, 0, 3, Bytes(8, 9)}},
        {"of another transfer", FileChunk{6, 0, 3, Bytes{9}}},
        {"past the last item", FileChunk{5, 2, 0, Bytes{9}}},
    };
    for (const auto& [name, chunk] : cases) {
        try {
            receiver.receive(chunk);
            ADD_FAILURE() << "accepted a chunk " << name;
        } catch (const FileReceiver::ReceiveError& error) {
            EXPECT_EQ(error.kind, FileReceiver::ReceiveError::Kind::unexpectedChunk) << name;
        }
        EXPECT_EQ(readFile(partialFile(5, 0)), (Bytes{1, 2, 3})) << name;
        EXPECT_EQ(receiver.receivedBytes(), 7u) << name;
    }
    receiver.receive(FileChunk{5, 0, 3, Bytes(7, 5)});
    EXPECT_TRUE(receiver.isComplete());
}

TEST_F(FileReceiverTest, EmptyFilesAreSavedDuringSetUp) {
    FileReceiver receiver(offerOf(1, {{"first", 0}, {"second", 0}}), folder.path() / "made" / "here");
    EXPECT_TRUE(receiver.isComplete());
    EXPECT_EQ(receiver.savedURLs()[1], folder.path() / "made" / "here" / "second");
    EXPECT_TRUE(fs::is_regular_file(folder.path() / "made" / "here" / "first"));
    EXPECT_TRUE(FileReceiver(offerOf(2, {}), folder.path()).isComplete());
}

TEST_F(FileReceiverTest, ANameInUseGetsTheNextFreeNumber) {
    writeFile(folder.path() / "photo.jpg", Bytes{1});
    writeFile(folder.path() / "photo 2.jpg", Bytes{2});
    fs::create_symlink(folder.path() / "nowhere", folder.path() / "notes");
    EXPECT_EQ(FileReceiver::unusedURL("photo.jpg", folder.path()), folder.path() / "photo 3.jpg");
    EXPECT_EQ(FileReceiver::unusedURL("notes", folder.path()), folder.path() / "notes 2");
    EXPECT_EQ(FileReceiver::unusedURL("fresh.txt", folder.path()), folder.path() / "fresh.txt");

    FileReceiver receiver(offerOf(1, {{"photo.jpg", 2}, {"notes", 1}}), folder.path());
    receiver.receive(FileChunk{1, 0, 0, Bytes{7, 7}});
    receiver.receive(FileChunk{1, 1, 0, Bytes{8}});
    EXPECT_EQ(receiver.savedURLs()[0], folder.path() / "photo 3.jpg");
    EXPECT_EQ(receiver.savedURLs()[1], folder.path() / "notes 2");
    EXPECT_EQ(readFile(folder.path() / "photo.jpg"), Bytes{1});
    EXPECT_EQ(readFile(folder.path() / "photo 2.jpg"), Bytes{2});
    EXPECT_TRUE(fs::is_symlink(folder.path() / "notes"));
    EXPECT_FALSE(fs::exists(folder.path() / "nowhere"));
}

TEST_F(FileReceiverTest, HostileNamesAndPlantedLinksStayInsideTheFolder) {
    const fs::path downloads = folder.path() / "Downloads";
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(downloads);
    writeFile(outside, Bytes{1, 1});
    // A link where the first partial file goes, and one under a name the peer will ask for.
    fs::create_symlink(outside, downloads / FileReceiver::partialName(9, 0));
    fs::create_symlink(outside, downloads / "report.txt");

    const std::vector<std::string> names = {"../escape.txt", "/etc/passwd",         ".bashrc",    "..",
                                            "a/b/c.txt",     "..\\..\\windows.txt", "report.txt", "."};
    FileOffer offer{9, {}};
    for (const auto& name : names) offer.items.push_back({name, 3});
    FileReceiver receiver(offer, downloads);
    for (std::size_t index = 0; index < names.size(); ++index) {
        receiver.receive(FileChunk{9, static_cast<std::uint16_t>(index), 0, Bytes{5, 5, 5}});
    }
    ASSERT_TRUE(receiver.isComplete());
    for (std::size_t index = 0; index < names.size(); ++index) {
        const fs::path saved = *receiver.savedURLs()[index];
        EXPECT_EQ(saved.parent_path(), downloads) << names[index];
        EXPECT_NE(saved.filename().string().front(), '.') << names[index];
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(saved))) << names[index];
        EXPECT_EQ(readFile(saved), (Bytes{5, 5, 5})) << names[index];
    }
    EXPECT_EQ(readFile(outside), (Bytes{1, 1}));
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"Downloads", "outside"}));
    EXPECT_TRUE(fs::is_symlink(downloads / "report.txt"));
}

TEST_F(FileReceiverTest, DiscardDeletesUnfinishedFilesAndKeepsFinishedOnes) {
    FileReceiver receiver(offerOf(3, {{"done.txt", 2}, {"half.txt", 4}}), folder.path());
    receiver.receive(FileChunk{3, 0, 0, Bytes{1, 2}});
    receiver.receive(FileChunk{3, 1, 0, Bytes{1, 2}});
    ASSERT_TRUE(fs::exists(partialFile(3, 1)));

    receiver.discard();
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"done.txt"}));
    EXPECT_FALSE(receiver.isComplete());
}

TEST_F(FileReceiverTest, ManyFilesOfOneNameTakeTheNextNumbersInOrder) {
    FileReceiver first(offerOf(1, std::vector<FileOffer::Item>(FileOffer::mostItems, {"same.txt", 1})), folder.path());
    for (std::uint16_t index = 0; index < FileOffer::mostItems; ++index) {
        first.receive(FileChunk{1, index, 0, Bytes{1}});
    }
    FileReceiver second(offerOf(2, std::vector<FileOffer::Item>(3, {"same.txt", 1})), folder.path());
    for (std::uint16_t index = 0; index < 3; ++index) second.receive(FileChunk{2, index, 0, Bytes{2}});

    ASSERT_TRUE(first.isComplete() && second.isComplete());
    EXPECT_EQ(first.savedURLs()[0], folder.path() / "same.txt");
    for (std::size_t index = 1; index < FileOffer::mostItems; ++index) {
        ASSERT_EQ(first.savedURLs()[index], folder.path() / ("same " + std::to_string(index + 1) + ".txt"));
    }
    EXPECT_EQ(second.savedURLs()[0], folder.path() / "same 1001.txt");
    EXPECT_EQ(second.savedURLs()[2], folder.path() / "same 1003.txt");
    EXPECT_EQ(folderEntries(folder.path()).size(), FileOffer::mostItems + 3);
}

TEST_F(FileReceiverTest, AnOfferStartingEveryFileHoldsOnePartialFileOpen) {
    const std::size_t before = openDescriptors();
    // Room for a few descriptors, far fewer than the offer has files.
    const DescriptorLimit limit(before + 32);
    FileReceiver receiver(offerOf(1, std::vector<FileOffer::Item>(FileOffer::mostItems, {"part.bin", 2})),
                          folder.path());
    for (std::uint16_t index = 0; index < FileOffer::mostItems; ++index) {
        receiver.receive(FileChunk{1, index, 0, Bytes{1}});
    }
    // The folder and one partial file.
    EXPECT_LE(openDescriptors(), before + 2);

    FileReceiver next(offerOf(2, {{"next.bin", 1}}), folder.path());
    next.receive(FileChunk{2, 0, 0, Bytes{9}});
    EXPECT_TRUE(next.isComplete());

    for (std::uint16_t index = 0; index < FileOffer::mostItems; ++index) {
        receiver.receive(FileChunk{1, index, 1, Bytes{2}});
    }
    ASSERT_TRUE(receiver.isComplete());
    EXPECT_EQ(readFile(*receiver.savedURLs()[0]), (Bytes{1, 2}));
    EXPECT_EQ(readFile(*receiver.savedURLs()[FileOffer::mostItems - 1]), (Bytes{1, 2}));
}

TEST_F(FileReceiverTest, APartialFileChangedWhileAnotherWasWrittenIsNotContinued) {
    const fs::path outside = folder.path() / "outside";
    const fs::path downloads = folder.path() / "Downloads";
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> changes = {
        {"grown", [](const fs::path& part) { std::ofstream(part, std::ios::app) << 'x'; }},
        {"replaced by a link",
         [&](const fs::path& part) {
             fs::remove(part);
             fs::create_symlink(outside, part);
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        writeFile(outside, Bytes{1, 1});
        FileReceiver receiver(offerOf(4, {{"a", 3}, {"b", 3}}), downloads);
        receiver.receive(FileChunk{4, 0, 0, Bytes{5}});
        receiver.receive(FileChunk{4, 1, 0, Bytes{6}});
        change(downloads / FileReceiver::partialName(4, 0));
        EXPECT_THROW(receiver.receive(FileChunk{4, 0, 1, Bytes{5}}), fs::filesystem_error);
        EXPECT_EQ(readFile(outside), (Bytes{1, 1}));
        receiver.discard();
        fs::remove_all(downloads);
    }
}

TEST_F(FileReceiverTest, OnlyOurOwnStalePartialFilesAreRemoved) {
    const auto now = fs::file_time_type::clock::now();
    const auto stale = now - 48h;
    const auto fresh = now - 1h;
    struct Entry {
        std::string name;
        fs::file_time_type written;
        bool stays;
    };
    const std::vector<Entry> entries = {
        {FileReceiver::partialName(7, 0), stale, false},
        {FileReceiver::partialName(FileOffer::viewerBit | 5, 999), stale, false},
        {FileReceiver::partialName(8, 1), fresh, true},
        {".amberglade-07-0.part", stale, true},
        {".amberglade-7-0.part.txt", stale, true},
        {".amberglade-7-0.partial", stale, true},
        {".amberglade-99999999999-0.part", stale, true},
        {".amberglade-notes", stale, true},
        {"report.part", stale, true},
        {"holiday.jpg", stale, true},
    };
    for (const auto& entry : entries) {
        writeFile(folder.path() / entry.name, Bytes{1});
        fs::last_write_time(folder.path() / entry.name, entry.written);
    }
    // Named like ours but not regular files: a folder, and a link to a file outside.
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(outside);
    writeFile(outside / "target", Bytes{2});
    fs::last_write_time(outside / "target", stale);
    fs::create_directory(folder.path() / FileReceiver::partialName(9, 0));
    fs::last_write_time(folder.path() / FileReceiver::partialName(9, 0), stale);
    fs::create_symlink(outside / "target", folder.path() / FileReceiver::partialName(10, 0));

    EXPECT_EQ(FileReceiver::removeStalePartialFiles(folder.path()), 2u);
    std::vector<std::string> expected = {"outside", FileReceiver::partialName(9, 0), FileReceiver::partialName(10, 0)};
    for (const auto& entry : entries) {
        if (entry.stays) expected.push_back(entry.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folderEntries(folder.path()), expected);
    EXPECT_EQ(readFile(outside / "target"), Bytes{2});
    EXPECT_EQ(FileReceiver::removeStalePartialFiles(folder.path() / "missing"), 0u);
}

TEST(UnusedNumberTest, FollowsARunOfNumbersInUseWithFewLookUps) {
    for (const std::uint64_t inUse : {0u, 1u, 2u, 3u, 1'000u, 1'000'000u}) {
        std::uint64_t lookUps = 0;
        const std::uint64_t number = unusedNumber([&](std::uint64_t candidate) {
            ++lookUps;
            return candidate <= inUse;
        });
        EXPECT_EQ(number, inUse + 1) << inUse;
        EXPECT_LE(lookUps, 2u * static_cast<std::uint64_t>(std::bit_width(inUse)) + 2u) << inUse;
    }
}

TEST(UnusedNumberTest, BehindAGapAnswersAFreeNumberThatFollowsATakenOne) {
    const std::vector<std::set<std::uint64_t>> cases = {{1, 3}, {1, 2, 4}, {1, 2, 3, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 6}};
    for (const auto& inUse : cases) {
        const auto isTaken = [&](std::uint64_t candidate) { return inUse.contains(candidate); };
        const std::uint64_t number = unusedNumber(isTaken);
        SCOPED_TRACE(::testing::PrintToString(inUse));
        EXPECT_FALSE(isTaken(number));
        EXPECT_TRUE(isTaken(number - 1));
    }
}

TEST_F(FileReceiverTest, AFolderThatCannotBeCreatedFailsTheSetUp) {
    writeFile(folder.path() / "file", Bytes{1});
    EXPECT_THROW(FileReceiver(offerOf(1, {{"a", 1}}), folder.path() / "file" / "below"), fs::filesystem_error);
}

}  // namespace
}  // namespace amberglade::testing

#include "amberglade/core/NamedBoard.h"

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace amberglade {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using Items = std::vector<NamedBoard::Item>;

class NamedBoardTest : public ::testing::Test {
protected:
    std::filesystem::path boards() const { return runtime.path() / "amberglade" / "boards"; }
    NamedBoard board(const std::string& name = "com.example.board") const { return NamedBoard(name, runtime.path()); }

    TemporaryFolder runtime{"amberglade-board"};
};

TEST_F(NamedBoardTest, AMissingBoardIsEmptyAtZeroAndBothHandlesSeeEveryChange) {
    NamedBoard writer = board();
    const NamedBoard reader = board();
    EXPECT_EQ(reader.changeCount(), 0);
    EXPECT_TRUE(reader.items().empty());
    EXPECT_FALSE(reader.string("text/plain").has_value());

    writer.write({{{"id", "A"}}, {{"text/uri-list", "file:///one"}}});
    writer.write({{{"text/uri-list", "file:///two"}, {"text/plain", "two"}}});
    EXPECT_EQ(reader.changeCount(), 2);
    EXPECT_EQ(reader.items(), (Items{{{"id", "A"}},
                                     {{"text/uri-list", "file:///one"}},
                                     {{"text/uri-list", "file:///two"}, {"text/plain", "two"}}}));
    EXPECT_EQ(reader.types(), (std::vector<std::string>{"id", "text/uri-list", "text/plain"}));
    EXPECT_EQ(reader.string("text/uri-list"), "file:///one");

    writer.clear();
    EXPECT_EQ(reader.changeCount(), 3);
    EXPECT_TRUE(reader.types().empty());
    EXPECT_EQ(board("com.example.other").changeCount(), 0);
}

TEST_F(NamedBoardTest, TheFoldersAreCreatedPrivate) {
    board();
    for (const auto& folder : {runtime.path() / "amberglade", boards()}) {
        struct stat status {};
        ASSERT_EQ(lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }
}

TEST_F(NamedBoardTest, ConcurrentWritersNeverLoseAChange) {
    constexpr int writers = 4;
    constexpr int writesEach = 25;
    std::vector<std::thread> threads;
    threads.reserve(writers);
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([this, writer] {
            NamedBoard own = board();
            for (int write = 0; write < writesEach; ++write) {
                own.write({{{"writer", std::to_string(writer)}}});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(board().changeCount(), writers * writesEach);
    EXPECT_EQ(board().items().size(), static_cast<std::size_t>(writers * writesEach));
}

TEST_F(NamedBoardTest, TheRuntimeFolderComesFromTheEnvironment) {
    {
        ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", runtime.path().string());
        NamedBoard("com.example.board").write({{{"a", "b"}}});
    }
    EXPECT_EQ(board().string("a"), "b");

    // Without a runtime folder the programs still meet, in a folder of ours in the temporary folder.
    TemporaryFolder temporary{"amberglade-temporary"};
    ScopedEnvironment temporaryFolder("TMPDIR", temporary.path().string());
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("run/user")}) {
        ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", value);
        NamedBoard("com.example.board").write({{{"c", value.value_or("unset")}}});
        EXPECT_EQ(NamedBoard("com.example.board").items().back(), (NamedBoard::Item{{"c", value.value_or("unset")}}));
    }
    const auto fallbackBoards = temporary.path() / ("amberglade-" + std::to_string(::geteuid())) / "boards";
    EXPECT_TRUE(std::filesystem::exists(fallbackBoards / "com.example.board.json"));
    EXPECT_EQ(board().string("c"), std::nullopt) << "the runtime folder's board is another";
}

TEST_F(NamedBoardTest, NamesThatAreNotPlainFileNamesAreRefused) {
    for (const std::string& name : std::vector<std::string>{"", ".hidden", "a/b", "..", std::string("a\0b", 3)}) {
        EXPECT_THROW(board(name), NamedBoard::BoardError) << name;
    }
}

// Each case spoils a fresh runtime folder in one way; the board must refuse it.
struct UnsafeCase {
    std::string name;
    std::function<void(const std::filesystem::path& runtime)> spoil;
};

void PrintTo(const UnsafeCase& testCase, std::ostream* out) { *out << testCase.name; }

class UnsafeFolderTest : public NamedBoardTest, public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeFolderTest, IsRefusedAtCreation) {
    GetParam().spoil(runtime.path());
    EXPECT_THROW(board(), NamedBoard::BoardError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeFolderTest,
    ::testing::Values(UnsafeCase{"RuntimeFolderOpenToOthers",
                                 [](const auto& runtime) { chmod(runtime.c_str(), 0777); }},
                      // The session may reach its runtime folder through a link; what it reaches is checked.
                      UnsafeCase{"RuntimeFolderALinkToAFolderOpenToOthers",
                                 [](const auto& runtime) {
                                     std::filesystem::rename(runtime, runtime.string() + "-real");
                                     chmod((runtime.string() + "-real").c_str(), 0777);
                                     std::filesystem::create_directory_symlink(runtime.string() + "-real", runtime);
                                 }},
                      UnsafeCase{"OurFolderOpenToTheGroup",
                                 [](const auto& runtime) {
                                     std::filesystem::create_directory(runtime / "amberglade");
                                     chmod((runtime / "amberglade").c_str(), 0750);
                                 }},
                      UnsafeCase{"BoardsFolderASymlink",
                                 [](const auto& runtime) {
                                     std::filesystem::create_directories(runtime / "amberglade" / "elsewhere");
                                     chmod((runtime / "amberglade").c_str(), 0700);
                                     chmod((runtime / "amberglade" / "elsewhere").c_str(), 0700);
                                     std::filesystem::create_directory_symlink("elsewhere",
                                                                               runtime / "amberglade" / "boards");
                                 }},
                      UnsafeCase{"BoardsFolderAFile",
                                 [](const auto& runtime) {
                                     std::filesystem::create_directory(runtime / "amberglade");
                                     chmod((runtime / "amberglade").c_str(), 0700);
                                     std::ofstream(runtime / "amberglade" / "boards") << "x";
                                 }}),
    [](const auto& test) { return test.param.name; });

// Each case plants something under the board's file name that a peer of this user could leave
// there; reads and writes must refuse it rather than follow, hang or trust it.
struct PlantedCase {
    std::string name;
    std::function<void(const std::filesystem::path& boardFile)> plant;
};

void PrintTo(const PlantedCase& testCase, std::ostream* out) { *out << testCase.name; }

class PlantedBoardTest : public NamedBoardTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedBoardTest, IsRefusedByReadsAndWrites) {
    NamedBoard planted = board();
    GetParam().plant(boards() / "com.example.board.json");
    EXPECT_THROW(planted.changeCount(), NamedBoard::BoardError);
    EXPECT_THROW(planted.items(), NamedBoard::BoardError);
    EXPECT_THROW(planted.write({{{"a", "b"}}}), NamedBoard::BoardError);
    EXPECT_THROW(planted.clear(), NamedBoard::BoardError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedBoardTest,
    ::testing::Values(
        PlantedCase{"Symlink",
                    [](const auto& file) {
                        const auto target = file.parent_path().parent_path().parent_path() / "target";
                        std::ofstream(target) << R"({"changeCount": 5, "items": []})";
                        std::filesystem::create_symlink(target, file);
                    }},
        PlantedCase{"Fifo", [](const auto& file) { mkfifo(file.c_str(), 0600); }},
        PlantedCase{"Folder", [](const auto& file) { std::filesystem::create_directory(file); }},
        PlantedCase{"TooLarge",
                    [](const auto& file) {
                        std::ofstream(file)
                            << R"({"changeCount": 1, "items": [{"a": ")" << std::string(1 << 20, 'x') << R"("}]})";
                    }},
        PlantedCase{"NotJson", [](const auto& file) { std::ofstream(file) << "changeCount=1"; }},
        PlantedCase{"NegativeCount",
                    [](const auto& file) { std::ofstream(file) << R"({"changeCount": -1, "items": []})"; }},
        PlantedCase{"ItemValueNotAString",
                    [](const auto& file) { std::ofstream(file) << R"({"changeCount": 1, "items": [{"a": 1}]})"; }}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace amberglade

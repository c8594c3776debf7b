#include "TemporaryFolder.h"

#include "amberglade/desktop/UserFiles.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace amberglade {

using namespace amberglade::desktop;
using testing::TemporaryFolder;

namespace {

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(UserFilesTest, ReplacingLeavesOnlyTheNewFileWithItsMode) {
    TemporaryFolder folder;
    const auto file = folder.path() / "a.json";
    std::ofstream(file) << "old and longer contents\n";

    replaceFile(file, "new\n", 0640);

    std::ifstream read(file);
    std::stringstream text;
    text << read.rdbuf();
    EXPECT_EQ(text.str(), "new\n");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"a.json"});
}

TEST(UserFilesTest, AFailedReplaceThrowsTheSystemErrorAndLeavesNothing) {
    TemporaryFolder folder;
    // A folder in the file's place cannot be renamed over.
    std::filesystem::create_directory(folder.path() / "taken");
    try {
        replaceFile(folder.path() / "taken", "text", 0600);
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EISDIR);
    }
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"taken"});
    EXPECT_THROW(replaceFile(folder.path() / "missing" / "file", "text", 0600), std::system_error);
}

TEST(UserFilesTest, FoldersAreCreatedPrivateAndAFileInTheWayIsAnError) {
    TemporaryFolder folder;
    createFolders(folder.path() / "one" / "two", 0700);
    EXPECT_EQ(std::filesystem::status(folder.path() / "one" / "two").permissions(), std::filesystem::perms::owner_all);
    EXPECT_NO_THROW(createFolders(folder.path() / "one" / "two", 0700));

    std::ofstream(folder.path() / "file") << "x";
    try {
        createFolders(folder.path() / "file" / "below", 0700);
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOTDIR);
    }
}

}  // namespace
}  // namespace amberglade

// Files and folders as the Viewer receives them: a folder becomes a zip archive in the host's own
// temporary folder, which Python's zipfile reads back as another program would; what cannot be
// offered says why.

#include "amberglade/app/SharedFiles.h"
#include "amberglade/core/Log.h"
#include "amberglade/core/PrivateFolder.h"
#include "clipboard/FolderArchive.h"

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace amberglade::testing {
namespace {

namespace fs = std::filesystem;

// One line per entry, tab-separated: name, "link", "folder" or "file", the file's compression, and
// the contents in hex.
constexpr const char* listEntries = R"(
import stat, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    for info in archive.infolist():
        mode = info.external_attr >> 16
        kind = "link" if stat.S_ISLNK(mode) else "folder" if info.is_dir() else "file"
        method = "deflated" if info.compress_type == zipfile.ZIP_DEFLATED else "stored"
        print(info.filename, kind, method if kind == "file" else "-", archive.read(info).hex(), sep="\t")
)";

std::string hex(const std::string& bytes) {
    std::string text;
    for (const unsigned char byte : bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Entry name → "kind method hex", as Python sees the archive.
std::map<std::string, std::string> entriesOf(const fs::path& archive) {
    const std::string command = "/usr/bin/python3 -c '" + std::string(listEntries) + "' '" + archive.string() + "'";
    std::map<std::string, std::string> entries;
    FILE* python = ::popen(command.c_str(), "r");
    if (python == nullptr) return entries;
    std::string output;
    char buffer[4096];
    for (std::size_t length; (length = std::fread(buffer, 1, sizeof buffer, python)) > 0;)
        output.append(buffer, length);
    EXPECT_EQ(::pclose(python), 0) << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto nameEnd = line.find('\t');
        if (nameEnd == std::string::npos) continue;
        std::string rest = line.substr(nameEnd + 1);
        std::replace(rest.begin(), rest.end(), '\t', ' ');
        entries[line.substr(0, nameEnd)] = rest;
    }
    return entries;
}

void write(const fs::path& file, const std::string& contents) { std::ofstream(file, std::ios::binary) << contents; }

mode_t modeOf(const fs::path& folder) {
    struct stat status {};
    EXPECT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
    return status.st_mode & 07777;
}

class SharedFiles : public ::testing::Test {
protected:
    TemporaryFolder home{"amberglade-shared-files"};
    ScopedEnvironment cache{"XDG_CACHE_HOME", (home / "cache").string()};
    fs::path tmp() const { return home / "cache" / "amberglade" / "tmp"; }
};

TEST_F(SharedFiles, FolderIsZippedWithItsTreeAndNothingOutsideIt) {
    const fs::path photos = home / "Photos";
    fs::create_directories(photos / "Trip" / "Day 1");
    fs::create_directories(photos / "Empty");
    write(photos / "notes.txt", "notes notes notes notes");
    write(photos / "Trip" / "Day 1" / "beach.raw", std::string(100'000, 'x'));
    write(home / "secret.txt", "outside bytes");
    fs::create_symlink(home / "secret.txt", photos / "secret link");
    ASSERT_EQ(::mkfifo((photos / "pipe").c_str(), 0600), 0);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (photos / "Trip" / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(socket);

    const app::Shareable packed = app::makeShareable(photos);
    const fs::path& archive = packed.path;
    EXPECT_EQ(packed.leftOut, (std::vector<std::string>{"Photos/Trip/socket", "Photos/pipe"}));
    EXPECT_EQ(archive.filename(), "Photos.zip");
    EXPECT_EQ(archive.parent_path().parent_path(), tmp());
    EXPECT_TRUE(std::regex_match(archive.parent_path().filename().string(),
                                 std::regex("Copied [0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}")));

    const std::map<std::string, std::string> expected{
        {"Photos/", "folder - "},
        {"Photos/Empty/", "folder - "},
        {"Photos/Trip/", "folder - "},
        {"Photos/Trip/Day 1/", "folder - "},
        {"Photos/Trip/Day 1/beach.raw", "file deflated " + hex(std::string(100'000, 'x'))},
        {"Photos/notes.txt", "file deflated " + hex("notes notes notes notes")},
        // The link keeps its target as its contents; what it points to stays out.
        {"Photos/secret link", "link - " + hex((home / "secret.txt").string())},
    };
    EXPECT_EQ(entriesOf(archive), expected);
}

TEST_F(SharedFiles, FilesStayAsTheyAreAndWhatIsNeitherFileNorFolderSaysWhy) {
    write(home / "a b.txt", "text");
    fs::create_symlink(home / "a b.txt", home / "link to file");
    for (const fs::path& item : {home / "a b.txt", home / "link to file"}) {
        EXPECT_EQ(app::makeShareable(item).path, item) << item;
        EXPECT_TRUE(app::makeShareable(item).leftOut.empty());
    }
    ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
    const std::pair<fs::path, std::string> refused[] = {
        {home / "pipe", "Couldn't send pipe: it is neither a file nor a folder"},
        {home / "missing", "Couldn't read missing: No such file or directory"},
    };
    for (const auto& [item, why] : refused) {
        try {
            app::makeShareable(item);
            ADD_FAILURE() << item << " was taken";
        } catch (const app::ShareError& error) {
            EXPECT_EQ(error.description, why);
        }
    }
    EXPECT_FALSE(fs::exists(home / "cache")) << "nothing is zipped for a file";
}

TEST_F(SharedFiles, TemporaryFolderIsPrivateAndFollowsTheEnvironment) {
    EXPECT_EQ(app::sharedFilesFolder(), tmp());
    struct stat status {};
    ASSERT_EQ(::lstat(tmp().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    {
        // A relative XDG_CACHE_HOME does not count; the home folder's .cache does.
        ScopedEnvironment relative("XDG_CACHE_HOME", std::string("relative/cache"));
        ScopedEnvironment homeFolder("HOME", home.path().string());
        EXPECT_EQ(app::sharedFilesFolder(), home / ".cache" / "amberglade" / "tmp");
    }
}

// npm, run for a test tool into the same cache, leaves the amberglade folder 0755: a folder of ours
// that others could only look into is made private again, and folder shares go on working. One
// that is a link or another user's is not ours to repair: it is refused, and nothing is packed.
TEST_F(SharedFiles, FoldersOfOursOpenToOthersAreMadePrivateAgainAndLinksOrOtherUsersRefused) {
    const fs::path amberglade = tmp().parent_path();
    struct Case {
        const char* name;
        std::function<void()> spoil;
        // The log line of a folder made private, or the refusal.
        std::string expected;
        bool refused = false;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"the amberglade folder open to others",
         [&] {
             fs::create_directories(tmp());
             ::chmod(tmp().c_str(), 0700);
             ::chmod(amberglade.c_str(), 0755);
         },
         "Made " + amberglade.string() + " private to this user (its mode was 0755)"},
        {"the tmp folder open to others",
         [&] {
             fs::create_directories(tmp());
             ::chmod(amberglade.c_str(), 0700);
             ::chmod(tmp().c_str(), 0777);
         },
         "Made " + tmp().string() + " private to this user (its mode was 0777)"},
        {"the amberglade folder a link",
         [&] {
             fs::create_directories(home / "cache");
             fs::create_directories(home / "elsewhere");
             ::chmod((home / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(home / "elsewhere", amberglade);
         },
         "Couldn't pack Photos: " + amberglade.string() + " is not a folder (a link is not followed)", true},
        {"the tmp folder a link",
         [&] {
             fs::create_directories(amberglade);
             fs::create_directories(home / "elsewhere");
             fs::create_directory_symlink(home / "elsewhere", tmp());
         },
         "Couldn't pack Photos: " + tmp().string() + " is not a folder (a link is not followed)", true},
        {"the amberglade folder another user's",
         [&] {
             fs::create_directories(tmp());
             EXPECT_EQ(::chown(amberglade.c_str(), 65534, 65534), 0);
         },
         "Couldn't pack Photos: " + amberglade.string() + " belongs to another user", true, true},
        {"the tmp folder another user's",
         [&] {
             fs::create_directories(tmp());
             EXPECT_EQ(::chown(tmp().c_str(), 65534, 65534), 0);
         },
         "Couldn't pack Photos: " + tmp().string() + " belongs to another user", true, true},
    };
    fs::create_directories(home / "Photos");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        fs::remove_all(home / "cache");
        fs::remove_all(home / "elsewhere");
        c.spoil();
        Log::startRecording();
        try {
            const fs::path archive = app::makeShareable(home / "Photos").path;
            EXPECT_FALSE(c.refused) << "packed";
            EXPECT_EQ(archive.filename(), "Photos.zip");
            EXPECT_EQ(modeOf(amberglade), 0700u);
            EXPECT_EQ(modeOf(tmp()), 0700u);
            const auto records = Log::recorded();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records.front().message, c.expected);
        } catch (const app::ShareError& error) {
            EXPECT_TRUE(c.refused) << error.description;
            EXPECT_EQ(error.description, c.expected);
        }
        Log::stopRecording();
        EXPECT_FALSE(fs::exists(home / "elsewhere" / "tmp"));
    }
}

TEST(LeftOutText, NamesAFewItemsAndCountsTheRest) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"Photos/pipe"}, "Left out Photos/pipe: it is neither a file nor a folder"},
        {{"P/a", "P/b"}, "Left out P/a and P/b: they are neither files nor folders"},
        {{"P/a", "P/b", "P/c", "P/d", "P/e"},
         "Left out P/a, P/b, P/c, P/d and P/e: they are neither files nor folders"},
        {{"P/a", "P/b", "P/c", "P/d", "P/e", "P/f", "P/g"},
         "Left out P/a, P/b, P/c, P/d, P/e and 2 more: they are neither files nor folders"},
    };
    for (const auto& [leftOut, text] : cases) EXPECT_EQ(app::leftOutText(leftOut), text);
}

TEST_F(SharedFiles, AFolderThatCannotBeZippedSaysWhyAndLeavesNothing) {
    // A name the file system takes for a folder but not with ".zip" after it.
    const std::string longName(253, 'n');
    fs::create_directories(home / longName);
    write(home / longName / "a.txt", "a");
    try {
        app::makeShareable(home / longName);
        ADD_FAILURE() << "packed";
    } catch (const app::ShareError& error) {
        EXPECT_TRUE(error.description.starts_with("Couldn't pack " + longName + ": ")) << error.description;
        EXPECT_NE(error.description.find("File name too long"), std::string::npos) << error.description;
    }
    EXPECT_TRUE(fs::is_empty(tmp())) << "no Copied folder is left";

    // The writer never replaces a file, and says which.
    fs::create_directories(home / "Photos");
    write(home / "Photos.zip", "in the way");
    try {
        app::writeFolderArchive(home / "Photos", "Photos", home / "Photos.zip");
        ADD_FAILURE() << "written over an existing file";
    } catch (const app::ArchiveError& error) {
        EXPECT_EQ(error.description, (home / "Photos.zip").string() + ": File already exists");
    }
}

TEST_F(SharedFiles, StartUpRemovesEarlierCopiesOnly) {
    fs::create_directories(home / "Photos");
    write(home / "Photos" / "one.txt", "1");
    app::makeShareable(home / "Photos");
    fs::create_directories(tmp() / "Kept folder");
    write(tmp() / "Copied note", "a file of that name");
    write(home / "outside", "outside");
    fs::create_symlink(home / "outside", tmp() / "Copied link");

    app::removeEarlierCopies();

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"Kept folder"});
    EXPECT_TRUE(fs::exists(home / "outside")) << "a link is removed, not followed";
}

}  // namespace
}  // namespace amberglade::testing

// Where this user's programs meet: the runtime folder, or without one a folder of ours in the
// temporary folder, each checked before anything is kept there. The temporary folder is one of the
// test's own.

#include "amberglade/core/PrivateFolder.h"
#include "amberglade/core/RuntimeFolder.h"

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace amberglade {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

class RuntimeFolderTest : public ::testing::Test {
protected:
    fs::path fallback() const { return temporary.path() / ("amberglade-" + std::to_string(::geteuid())); }

    TemporaryFolder runtime{"amberglade-runtime"};
    TemporaryFolder temporary{"amberglade-temporary"};
    ScopedEnvironment temporaryFolder{"TMPDIR", temporary.path().string()};
};

mode_t modeOf(const fs::path& folder) {
    struct stat status {};
    EXPECT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
    return status.st_mode & 07777;
}

TEST_F(RuntimeFolderTest, IsOursInTheRuntimeFolderOrInTheTemporaryFolderWithoutOne) {
    struct Case {
        const char* name;
        std::optional<std::string> runtimeVariable;
        fs::path expected;
    };
    const Case cases[] = {
        {"set", runtime.path().string(), runtime.path() / "amberglade"},
        {"unset", std::nullopt, fallback()},
        {"empty", std::string(), fallback()},
        {"relative", std::string("run/user"), fallback()},
    };
    for (const auto& c : cases) {
        ScopedEnvironment variable("XDG_RUNTIME_DIR", c.runtimeVariable);
        const RuntimeFolder folder = openRuntimeFolder();
        EXPECT_EQ(folder.path, c.expected) << c.name;
        EXPECT_TRUE(folder.fd) << c.name;
        EXPECT_EQ(modeOf(c.expected), 0700u) << c.name;
        // A second program finds the same folder.
        EXPECT_EQ(openRuntimeFolder().path, c.expected) << c.name;
    }
}

// Each case spoils the folder of ours in the temporary folder, where anyone may create things, in
// one way; it must be refused rather than used or repaired.
TEST_F(RuntimeFolderTest, AFolderInTheTemporaryFolderThatIsNotOursAloneIsRefused) {
    ScopedEnvironment noRuntimeFolder("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(openRuntimeFolder().path, fallback()) << "unspoiled, it is used";
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> spoil;
        // Only root can give a folder away.
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"open to others",
         [](const fs::path& folder) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0777);
         }},
        {"open to the group",
         [](const fs::path& folder) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0750);
         }},
        {"a link to a private folder",
         [this](const fs::path& folder) {
             const fs::path elsewhere = temporary.path() / "elsewhere";
             fs::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, folder);
         }},
        {"a file", [](const fs::path& folder) { std::ofstream(folder) << "not a folder\n"; }},
        {"another user's",
         [](const fs::path& folder) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
             EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;
        fs::remove_all(fallback());
        fs::remove_all(temporary.path() / "elsewhere");
        c.spoil(fallback());
        EXPECT_THROW(openRuntimeFolder(), PrivateFolderError) << c.name;
    }
}

}  // namespace
}  // namespace amberglade

#include "Eventually.h"
#include "TemporaryFolder.h"

#include "amberglade/desktop/Relaunch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace amberglade {

using namespace amberglade::desktop;
using testing::TemporaryFolder;

namespace {

TEST(RelaunchTest, TheNewCopyStartsCleanInASessionOfItsOwnWithTheSameArguments) {
    TemporaryFolder folder{"amberglade-relaunch"};
    const auto report = folder.path() / "report";
    std::vector<std::string> arguments{RELAUNCH_PROBE, report.string(), "two words", "$HOME", "", "last"};
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t first = 0;
    ASSERT_EQ(::posix_spawn(&first, RELAUNCH_PROBE, nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first copy could not relaunch";

    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(report); }, std::chrono::seconds(10)));
    std::ifstream file(report);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(),
              "blocked 0\n"
              "usr1 default\n"
              "ownSession 1\n"
              "descriptorInherited 0\n"
              "markerLeft 0\n"
              "argument [" +
                  report.string() +
                  "]\n"
                  "argument [two words]\n"
                  "argument [$HOME]\n"
                  "argument []\n"
                  "argument [last]\n");
}

TEST(RelaunchTest, WasRelaunchedReadsTheMarkerAndRemovesIt) {
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {nullptr, false}};
    for (const auto& [value, expected] : cases) {
        if (value) {
            ::setenv("AMBERGLADE_RELAUNCHED", value, 1);
        } else {
            ::unsetenv("AMBERGLADE_RELAUNCHED");
        }
        EXPECT_EQ(wasRelaunched(), expected) << (value ? value : "(unset)");
        EXPECT_EQ(std::getenv("AMBERGLADE_RELAUNCHED"), nullptr);
    }
}

}  // namespace
}  // namespace amberglade

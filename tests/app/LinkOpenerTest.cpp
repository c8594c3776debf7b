// The windows' web links open through the desktop's opener, which starts with no signal blocked or
// ignored, whatever the host's threads block.

#include "Eventually.h"
#include "QtTestApplication.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include "amberglade/app/LinkOpener.h"

#include <signal.h>
#include <sys/stat.h>

#include <QDesktopServices>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace amberglade::testing {
namespace {

// A "SigBlk:" or "SigIgn:" line's mask, without the signals the C library keeps for itself (from 32
// up to SIGRTMIN), which no program can use and posix_spawn leaves ignored.
std::uint64_t applicationSignals(const std::string& line) {
    std::uint64_t libraryOwn = 0;
    for (int signal = 32; signal < SIGRTMIN; ++signal) libraryOwn |= std::uint64_t{1} << (signal - 1);
    const auto tab = line.find('\t');
    return tab == std::string::npos ? ~std::uint64_t{0} : std::stoull(line.substr(tab + 1), nullptr, 16) & ~libraryOwn;
}

TEST(LinkOpenerTest, TheOpenerStartsWithNoSignalBlockedOrIgnored) {
    application();
    TemporaryFolder folder{"amberglade-opener"};
    const auto report = folder.path() / "report";
    // Stands in for xdg-open: reports its own signal masks and the link, then ends.
    const auto opener = folder.path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "{ grep -E '^Sig(Blk|Ign):' /proc/$$/status; echo \"$1\"; } > '" << report.string()
                          << ".pending'\n"
                          << "mv '" << report.string() << ".pending' '" << report.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
    const char* path = std::getenv("PATH");
    ScopedEnvironment searched("PATH", folder.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));

    // As the host's threads are set up.
    sigset_t termination;
    sigemptyset(&termination);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signal);
    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &termination, &oldMask);
    {
        app::LinkOpener links;
        EXPECT_TRUE(QDesktopServices::openUrl(QUrl("https://amberglade.invalid/support")));
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }, std::chrono::seconds(30)));
    std::ifstream lines(report);
    std::string blocked, ignored, link;
    std::getline(lines, blocked);
    std::getline(lines, ignored);
    std::getline(lines, link);
    EXPECT_TRUE(blocked.starts_with("SigBlk:")) << blocked;
    EXPECT_EQ(applicationSignals(blocked), 0u) << blocked;
    EXPECT_TRUE(ignored.starts_with("SigIgn:")) << ignored;
    EXPECT_EQ(applicationSignals(ignored), 0u) << ignored;
    EXPECT_EQ(link, "https://amberglade.invalid/support");
}

}  // namespace
}  // namespace amberglade::testing

// amberglade-host: the host in the tray. One runs per user and X display; a later launch shows the
// running one.

#include "amberglade/app/AppShell.h"
#include "amberglade/app/HostController.h"
#include "amberglade/app/HostServices.h"
#include "amberglade/app/LinkOpener.h"
#include "amberglade/app/Pasteboard.h"
#include "amberglade/app/QtAppProcess.h"
#include "amberglade/app/ScreenChangeWatch.h"
#include "amberglade/app/SharedFiles.h"
#include "amberglade/app/TerminationSignals.h"
#include "amberglade/core/BootClock.h"
#include "amberglade/core/Log.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/ChildProcesses.h"
#include "amberglade/desktop/LoginItem.h"
#include "amberglade/desktop/PrimaryInstance.h"
#include "amberglade/desktop/PrivacyGuard.h"
#include "amberglade/desktop/Relaunch.h"
#include "amberglade/desktop/ScreenChanges.h"
#include "amberglade/identity/CryptoAtExit.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace amberglade;
using namespace amberglade::app;
using namespace std::chrono_literals;

namespace {

// A relaunched host waits this long for the one it replaces to end.
constexpr auto relaunchWait = 10s;

// Installed beside the host.
std::filesystem::path privacyGuardProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "amberglade-privacy-guard";
}

}  // namespace

int main(int argc, char** argv) {
    identity::keepCryptoUntilExit();
    // Before any thread starts, Qt's own included: the signals then reach only the GUI loop.
    blockTerminationSignals();
    // What libraries fork (a session bus libdbus starts, say) must not begin with those blocked.
    desktop::cleanSignalsInForkedChildren();
    const bool relaunched = desktop::wasRelaunched();
    const bool launchedAtLogin = desktop::wasLaunchedAsLoginItem();

    std::unique_ptr<desktop::PrimaryInstance> primary;
    try {
        primary = desktop::claimPrimaryInstance(relaunched ? std::chrono::milliseconds(relaunchWait) : 0ms);
        // The running host was asked to show itself.
        if (!primary) return EXIT_SUCCESS;
    } catch (const std::exception& error) {
        // Without knowing, this launch's start-up recovery could give back what a running host holds.
        Log::connection().error("Couldn't make sure that only one host runs: {}", error.what());
        return EXIT_FAILURE;
    }

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Amberglade Host"));
    QApplication::setDesktopFileName(QStringLiteral("amberglade-host"));
    LinkOpener links;

    // The main queue is served by Qt's loop; its timers (the pairing code's expiry, the curtain's
    // backstop) count through suspend.
    MainQueue* served = nullptr;
    MainQueue mainQueue(
        [&application, &served] {
            QMetaObject::invokeMethod(
                &application, [&served] { served->runPending(); }, Qt::QueuedConnection);
        },
        &BootClock::shared());
    served = &mainQueue;

    // No transfer of this run can read what earlier runs zipped.
    removeEarlierCopies();

    // Started before anything can black out a screen or still an input device, so that whatever Privacy
    // Mode changes is undone should this process die or hang. Its news reaches the controller on the
    // GUI thread, where the controller is set before any news can matter.
    std::weak_ptr<HostController> controller;
    const auto guard = desktop::PrivacyGuard::start(privacyGuardProgram(), [&mainQueue, &controller] {
        mainQueue.queue().async([&controller] {
            if (const auto host = controller.lock()) host->privacyPutBack();
        });
    });

    // The guard hears that the GUI thread, which undoes Privacy Mode, still turns.
    QTimer mainThreadTurns;
    if (guard) {
        QObject::connect(&mainThreadTurns, &QTimer::timeout, [&guard] { guard->mainThreadTurned(); });
        mainThreadTurns.start(1000);
    }

    const auto host = HostController::make(
        systemHostServices(makeQtPasteboard(), makeQtAppProcess(), mainQueue.queue()), mainQueue.queue());
    controller = host;
    host->start();
    AppShell shell(host, QSystemTrayIcon::isSystemTrayAvailable(), [] { QCoreApplication::quit(); });
    QApplication::setWindowIcon(TrayIcon::idleIcon());

    TerminationSignals signals([] { QCoreApplication::quit(); });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&host] { host->applicationWillTerminate(); });

    auto reopenRequests = std::make_unique<QSocketNotifier>(primary->fileDescriptor(), QSocketNotifier::Read);
    QObject::connect(reopenRequests.get(), &QSocketNotifier::activated, [&primary, &shell] {
        if (primary->takeReopenRequests()) shell.reopen();
    });
    // A host that could not start has no server to tell of new screens.
    std::unique_ptr<ScreenChangeWatch> screens;
    if (host->server()) {
        if (auto changes = desktop::makeRandrScreenChanges()) {
            screens = std::make_unique<ScreenChangeWatch>(std::move(changes), [&host] { host->screensChanged(); });
        }
    }

    shell.finishLaunching(launchedAtLogin);
    const int status = QApplication::exec();

    // Sessions and streams still wind down on the shared runtime's threads; as with any quit, the
    // rest ends with the process rather than being torn down under them.
    reopenRequests.reset();
    primary.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

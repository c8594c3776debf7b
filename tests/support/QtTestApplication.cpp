#include "QtTestApplication.h"

#include "PrivateXServer.h"

#include <QApplication>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

namespace amberglade::testing {
namespace {

// Qt keeps both for the application's whole life.
int argc = 1;
char* argv[] = {program_invocation_short_name, nullptr};

QApplication& guiApplication() {
    static auto* instance = new QApplication(argc, argv);
    return *instance;
}

}  // namespace

QApplication& application() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return guiApplication();
}

QApplication& applicationOnPrivateX(int width, int height) {
    // Killed at exit; the application is never destroyed, so nothing talks to it by then.
    static const std::unique_ptr<PrivateXServer> server = [&] {
        std::string whyNot;
        auto started = PrivateXServer::start(width, height, whyNot);
        qputenv("QT_QPA_PLATFORM", started ? "xcb" : "offscreen");
        return started;
    }();
    // An address nobody listens on: Qt talks to no session bus, and libdbus launches none.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/amberglade-test-bus");
    return guiApplication();
}

bool isOnPrivateX() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

QCoreApplication& coreApplication() {
    static auto* instance = new QCoreApplication(argc, argv);
    return *instance;
}

bool processEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Idle between rounds rather than spinning: the waits here are for timers of 100 ms and more.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace amberglade::testing

#include "QtTestApplication.h"

#include <QApplication>

#include <thread>

namespace amberglade::testing {

QApplication& application() {
    static int argc = 1;
    static char name[] = "share_tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: Qt's input devices outlive a static application at exit and crash it.
    static auto* instance = new QApplication(argc, argv);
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

#pragma once

// The one Qt application object of a test program, and Qt's event loop run by hand. Main thread
// only. A program uses one of the three kinds: the first call makes the application, named after
// the program, and it is never destroyed (Qt's input devices outlive a static application at exit
// and crash it).
#include <chrono>
#include <functional>

class QApplication;
class QCoreApplication;

namespace amberglade::testing {

// On Qt's offscreen platform.
QApplication& application();
// On a private X server of `width` x `height` pixels when one starts here (it lives until exit),
// else on the offscreen platform. Either way without a session bus, which libdbus would otherwise
// start for the test's display.
QApplication& applicationOnPrivateX(int width, int height);
// Whether the application runs on that private X server rather than offscreen: tests that need X
// skip without it.
bool isOnPrivateX();
// Without windows, for clients of the bus and timers.
QCoreApplication& coreApplication();

// Runs the Qt event loop until `condition` holds or `timeout` passes; the last answer.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace amberglade::testing

#pragma once

#include <chrono>
#include <functional>

class QApplication;

namespace amberglade::testing {

// The tests' one QApplication, on Qt's offscreen platform. Main thread only.
QApplication& application();

// Runs the Qt event loop until `condition` holds or `timeout` passes; the last answer.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace amberglade::testing

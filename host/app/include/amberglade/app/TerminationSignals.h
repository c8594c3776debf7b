#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace amberglade::app {

// SIGTERM, SIGINT and SIGHUP as events of the GUI loop, so the host quits through its usual path.
// `blockTerminationSignals()` must run in main before any thread starts, so that no thread takes
// them the old way; threads started later inherit the mask.
void blockTerminationSignals();

class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    // `onSignal` runs on the GUI thread for each signal taken. Throws std::system_error when no
    // signalfd can be made.
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals() override;

private:
    void take();

    int descriptor_;
    std::function<void()> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace amberglade::app

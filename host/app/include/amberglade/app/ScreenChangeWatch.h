#pragma once

#include "amberglade/desktop/ScreenChanges.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <memory>

namespace amberglade::app {

// Turns the display server's notifications of screen changes into one call per burst: a new
// monitor arrangement comes as many notifications within a moment. GUI thread only.
class ScreenChangeWatch final : public QObject {
    Q_OBJECT
public:
    // How long after the last notification of a burst `onChange` runs.
    static constexpr int settleMilliseconds = 100;

    ScreenChangeWatch(std::unique_ptr<desktop::ScreenChanges> changes, std::function<void()> onChange);
    ~ScreenChangeWatch() override;

private:
    void take();

    std::unique_ptr<desktop::ScreenChanges> changes_;
    std::function<void()> onChange_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer settle_;
};

}  // namespace amberglade::app

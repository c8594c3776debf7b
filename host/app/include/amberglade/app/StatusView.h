#pragma once

#include "amberglade/app/HostController.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace amberglade::app {

// What the host is doing, in the tray panel and the status window: rebuilt whenever a value it
// shows changes. GUI thread only.
class StatusView final : public QWidget {
    Q_OBJECT
public:
    StatusView(std::shared_ptr<HostController> host, QWidget* parent = nullptr);

private:
    void rebuild();

    std::shared_ptr<HostController> host_;
    Observers::Token observation_;
    QLabel* summary_;
};

}  // namespace amberglade::app

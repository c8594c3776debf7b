#pragma once

#include "amberglade/app/HostController.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace amberglade::app {

// The "Pair New Device" window: shows a code while it is open. However it closes, the code it
// showed is taken down. GUI thread only.
class PairingWindow final : public QWidget {
    Q_OBJECT
public:
    explicit PairingWindow(std::shared_ptr<HostController> host, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuild();

    std::shared_ptr<HostController> host_;
    Observers::Token observation_;
    QLabel* state_;
};

}  // namespace amberglade::app

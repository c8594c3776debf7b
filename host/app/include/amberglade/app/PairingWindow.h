#pragma once

#include "amberglade/app/HostController.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace amberglade::app {

class QrCodeView;

// The "Pair New Device" window: while it is open it shows the controller's one-time code as a QR
// image, then the outcome (the device that paired, or that the code was taken down). Opening it
// shows a fresh code unless one is showing; however it closes (its buttons, the title bar,
// Escape), the code is taken down. Its panels follow the controller's changes in place. GUI
// thread only; the widgets it makes are its children.
class PairingWindow final : public QWidget {
    Q_OBJECT
public:
    explicit PairingWindow(std::shared_ptr<HostController> host, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* makeInvitationPanel();
    QWidget* makePairedPanel();
    QWidget* makeNoCodePanel();
    void showState();

    std::shared_ptr<HostController> host_;
    QWidget* invitationPanel_ = nullptr;
    QrCodeView* code_ = nullptr;
    QWidget* pairedPanel_ = nullptr;
    QLabel* pairedWith_ = nullptr;
    QPushButton* done_ = nullptr;
    QWidget* noCodePanel_ = nullptr;
    QLabel* noCodeNotice_ = nullptr;
    QPushButton* showNewCode_ = nullptr;
    Observers::Token observation_;
};

}  // namespace amberglade::app

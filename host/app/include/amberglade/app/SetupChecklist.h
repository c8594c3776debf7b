#pragma once

#include "amberglade/app/HostController.h"

#include <QWidget>

#include <chrono>
#include <memory>

class QPushButton;
class QTimer;

namespace amberglade::app {

class PermissionRow;

// The permissions the host needs, their state, and what to do about them; re-checked every 2 s while on screen. GUI thread only.
// The status view shows it only while a permission is missing. Its rows change in place on the
// controller's notifications; the re-checks run on a child QTimer, so nothing outlives the widget.
class SetupChecklist : public QWidget {
    Q_OBJECT
public:
    // How often the controller re-checks the permissions while the checklist is on screen: a grant
    // given in the meantime shows within this time.
    static constexpr std::chrono::milliseconds pollInterval{2000};

    explicit SetupChecklist(std::shared_ptr<HostController> host, QWidget* parent = nullptr);

protected:
    // On screen: a re-check at once, then one per `pollInterval`. Off screen (this widget or its
    // window hidden, or the window minimised): no re-checks.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* allowAndOpenSettings();
    QWidget* openSettingsOnly();
    void openSettings();
    void showStates();
    // Why nothing announces this computer on the local network, as the last look found; empty
    // when that look found the service running.
    QString whyNoLocalNetwork() const;

    std::shared_ptr<HostController> host_;
    Observers::Token observation_;
    QTimer* poll_;
    PermissionRow* screenRecording_;
    PermissionRow* accessibility_;
    PermissionRow* localNetwork_;
    QPushButton* reopen_;
};

}  // namespace amberglade::app

#pragma once

#include "amberglade/app/HostController.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QMenu;
class QWidget;

namespace amberglade::app {

// The host's icon in the tray: two displays, or a display with a person while a Viewer is
// connected; a click opens the status panel, its menu the windows and Quit. GUI thread only.
class TrayIcon final : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> showStatusWindow;
        std::function<void()> showPairingWindow;
        std::function<void()> quit;
    };

    TrayIcon(std::shared_ptr<HostController> host, QWidget* panel, Actions actions);
    ~TrayIcon() override;

    static QIcon idleIcon();
    static QIcon viewingIcon();
    // The tooltip, which screen readers read as the icon's label.
    QString label() const;

private:
    void refresh();
    void showPanel();

    std::shared_ptr<HostController> host_;
    QWidget* panel_;
    Actions actions_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon tray_;
    Observers::Token observation_;
};

}  // namespace amberglade::app

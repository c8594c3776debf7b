#pragma once

#include "amberglade/app/HostController.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace amberglade::app {

class ConnectionDot;
class SetupChecklist;

// What the host is doing, in the tray panel and the status window, 320 wide: a header with the
// connection dot; the setup checklist while a permission is missing; the name, addresses, Viewer,
// stream, files and problem; the paired devices and the pairing button; the login switch; quit
// and the help links; the version. Its widgets are made once and updated in place whenever the
// controller reports a change, so keyboard focus and selections survive updates. Shown data
// (names, addresses, the problem) is never taken as markup. GUI thread only; shares the controller.
class StatusView final : public QWidget {
    Q_OBJECT
public:
    // What the view cannot do through the controller: open the pairing window, quit.
    struct Actions {
        std::function<void()> showPairingWindow;
        std::function<void()> quit;
    };

    StatusView(std::shared_ptr<HostController> host, Actions actions, QWidget* parent = nullptr);
    ~StatusView() override;

    // The height its content takes at its fixed width, wrapped lines included, so a window or the
    // panel holding it opens tall enough.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    // Appearing re-reads the permissions, the login item and the addresses.
    void showEvent(QShowEvent* event) override;
    // The stream's bit rate is written the way the user's locale writes numbers.
    void changeEvent(QEvent* event) override;

private:
    struct StatusRow {
        QLabel* label;
        QLabel* value;
        void setVisible(bool visible) const;
    };
    struct DeviceRow {
        Bytes keyHash;
        QWidget* row;
        QLabel* symbol;
        QLabel* name;
        QPushButton* remove;
    };

    QWidget* header();
    QWidget* statusGrid();
    QWidget* viewerDetails();
    QWidget* pairedDevices();
    QWidget* awaySection();
    QWidget* appHint();
    QWidget* quitRow();
    DeviceRow deviceRow(const Bytes& keyHash);

    void showValues();
    void showViewer();
    void showConnectedFor();
    void showFiles();
    void showDevices();
    void removeDevice(const Bytes& keyHash);
    void endSession();

    std::shared_ptr<HostController> host_;
    Actions actions_;
    QTimer connectedForTimer_;

    ConnectionDot* dot_;
    SetupChecklist* checklist_;
    QWidget* checklistDivider_;
    StatusRow name_;
    StatusRow address_;
    StatusRow stream_;
    StatusRow files_;
    StatusRow problem_;
    QLabel* waiting_;
    QWidget* viewer_;
    QLabel* viewerName_;
    QWidget* connectedFor_;
    QLabel* connectedForTime_;
    QWidget* viewerPath_;
    QLabel* viewerPathText_;
    QPushButton* disconnect_;
    QWidget* emptyDevices_;
    QVBoxLayout* deviceRows_;
    std::vector<DeviceRow> devices_;
    QPushButton* pair_;
    QCheckBox* allowsAccessFromAway_;
    QLabel* awayStatus_;
    QCheckBox* opensAtLogin_;

    // Last, so no change reaches a half-built or half-destroyed view.
    Observers::Token observation_;
};

}  // namespace amberglade::app

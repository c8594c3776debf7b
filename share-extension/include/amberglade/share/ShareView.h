#pragma once

#include "amberglade/share/ShareModel.h"

#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace amberglade::share {

// The share's window, 380 wide: the host's icon, the title and detail of the model's phase, and
// the phase's controls (a busy indicator, Cancel and Send, OK, or none). Return presses the
// phase's default button, Escape presses Cancel where there is one, and closing the window
// cancels. It follows the model in place. GUI thread only; the model must outlive it.
class ShareView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 380;

    // `cancel` runs for Cancel, OK and the window's close; `send` for Send.
    ShareView(ShareModel& model, std::function<void()> cancel, std::function<void()> send, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void showPhase();

    ShareModel& model_;
    std::function<void()> cancel_;
    std::function<void()> send_;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    QPushButton* okButton_ = nullptr;
};

}  // namespace amberglade::share

#include "amberglade/app/PairingWindow.h"

#include <QKeyEvent>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

namespace amberglade::app {

PairingWindow::PairingWindow(std::shared_ptr<HostController> host, QWidget* parent)
    : QWidget(parent), host_(std::move(host)), state_(new QLabel(this)) {
    setWindowTitle(tr("Pair New Device"));
    state_->setTextFormat(Qt::PlainText);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(state_);
    observation_ = host_->observe([this] { rebuild(); });
    rebuild();
}

void PairingWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous() && !host_->pairingInvitation()) host_->showPairingCode();
}

// Closing by the title bar, Escape or a button all end in a hide.
void PairingWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) host_->cancelPairing();
}

void PairingWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PairingWindow::rebuild() {
    if (const auto& device = host_->lastPairedDevice()) {
        state_->setText(tr("Paired with %1").arg(QString::fromStdString(*device)));
    } else if (host_->pairingInvitation()) {
        state_->setText(tr("Scan this code with Amberglade on your iPhone or iPad."));
    } else {
        state_->setText(tr("No code is showing."));
    }
}

}  // namespace amberglade::app

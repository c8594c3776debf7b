#include "amberglade/app/SetupChecklist.h"

#include "amberglade/app/Links.h"
#include "amberglade/app/PermissionRow.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace amberglade::app {
namespace {

QWidget* buttonRow(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    for (auto* button : buttons) layout->addWidget(button, 0, Qt::AlignVCenter);
    return row;
}

}  // namespace

SetupChecklist::SetupChecklist(std::shared_ptr<HostController> host, QWidget* parent)
    : QWidget(parent), host_(std::move(host)), poll_(new QTimer(this)) {
    auto* title = new QLabel(tr("Set up Amberglade Host"), this);
    title->setTextFormat(Qt::PlainText);
    auto subheadline = title->font();
    subheadline.setWeight(QFont::DemiBold);
    title->setFont(subheadline);

    screenRecording_ =
        new PermissionRow(tr("Screen Recording"), tr("Shows this computer's screen on your iPhone or iPad."),
                          allowAndOpenSettings(), this);
    accessibility_ = new PermissionRow(tr("Accessibility"),
                                       tr("Lets your iPhone or iPad control this computer's pointer and keyboard."),
                                       allowAndOpenSettings(), this);
    localNetwork_ =
        new PermissionRow(tr("Local Network"), tr("Lets your iPhone or iPad find this computer and connect to it."),
                          openSettingsOnly(), this);

    reopen_ = new QPushButton(tr("Reopen Amberglade Host"), this);
    reopen_->setFont(PermissionRow::smaller(reopen_->font()));
    connect(reopen_, &QPushButton::clicked, this, [this] { host_->relaunch(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(title);
    layout->addWidget(screenRecording_);
    layout->addWidget(accessibility_);
    layout->addWidget(localNetwork_);
    layout->addWidget(reopen_, 0, Qt::AlignLeft);

    poll_->setTimerType(Qt::PreciseTimer);
    poll_->setInterval(pollInterval);
    connect(poll_, &QTimer::timeout, this, [this] { host_->refreshPermissions(); });

    observation_ = host_->observe([this] { showStates(); });
    showStates();
}

void SetupChecklist::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (poll_->isActive()) return;
    // Started first: the re-check may hide this checklist (all allowed), and that hide stops it.
    poll_->start();
    host_->refreshPermissions();
}

void SetupChecklist::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    poll_->stop();
}

// Nothing on this desktop grants a permission on request, so asking is looking again: the user may
// have fixed the cause (started the service, left a Wayland session) in the meantime.
QWidget* SetupChecklist::allowAndOpenSettings() {
    auto* allow = new QPushButton(tr("Allow\u2026"));
    connect(allow, &QPushButton::clicked, this, [this] { host_->refreshPermissions(); });
    auto* openSettings = new QPushButton(tr("Open Settings"));
    connect(openSettings, &QPushButton::clicked, this, &SetupChecklist::openSettings);
    return buttonRow({allow, openSettings});
}

// The local network needs no grant of its own, only the service that advertises the host.
QWidget* SetupChecklist::openSettingsOnly() {
    auto* openSettings = new QPushButton(tr("Open Settings"));
    connect(openSettings, &QPushButton::clicked, this, &SetupChecklist::openSettings);
    return buttonRow({openSettings});
}

// This desktop has no settings pane per permission; the help page says how to give each one.
void SetupChecklist::openSettings() { QDesktopServices::openUrl(QUrl(QString::fromStdString(supportURL()))); }

void SetupChecklist::showStates() {
    screenRecording_->setState(host_->screenRecording());
    accessibility_->setState(host_->accessibility());
    localNetwork_->setState(host_->localNetwork(), whyNoLocalNetwork());
    reopen_->setVisible(host_->screenRecording() == PermissionState::needsRestart ||
                        host_->accessibility() == PermissionState::needsRestart);
}

QString SetupChecklist::whyNoLocalNetwork() const {
    switch (host_->localNetworkService()) {
    case desktop::SystemService::runs: return {};
    case desktop::SystemService::notRunning:
        return tr("The Avahi daemon is not running, so nothing announces this computer on the local network.");
    case desktop::SystemService::noSystemBus:
        return tr("Can't reach the system bus (D-Bus) to ask whether the Avahi daemon is running.");
    case desktop::SystemService::noAnswer:
        return tr("The system bus (D-Bus) did not answer when asked whether the Avahi daemon is running.");
    }
    return {};
}

}  // namespace amberglade::app

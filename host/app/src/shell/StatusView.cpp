#include "amberglade/app/StatusView.h"

#include <QLabel>
#include <QVBoxLayout>

namespace amberglade::app {

StatusView::StatusView(std::shared_ptr<HostController> host, QWidget* parent)
    : QWidget(parent), host_(std::move(host)), summary_(new QLabel(this)) {
    summary_->setTextFormat(Qt::PlainText);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(summary_);
    observation_ = host_->observe([this] { rebuild(); });
    rebuild();
}

void StatusView::rebuild() {
    QStringList lines{QString::fromStdString(host_->hostName())};
    if (const auto& problem = host_->problem()) lines << QString::fromStdString(*problem);
    if (const auto& viewer = host_->viewerName()) {
        lines << tr("Connected: %1").arg(QString::fromStdString(*viewer));
    } else if (const auto port = host_->port()) {
        lines << tr("Ready for Viewers on port %1").arg(*port);
    }
    summary_->setText(lines.join('\n'));
}

}  // namespace amberglade::app

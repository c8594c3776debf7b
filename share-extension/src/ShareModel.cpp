#include "amberglade/share/ShareModel.h"

namespace amberglade::share {

void ShareModel::setFiles(const QList<QUrl>& files) {
    if (files == files_) return;
    files_ = files;
    Q_EMIT filesChanged();
}

void ShareModel::setPhase(const SharePhase& phase) {
    if (phase == phase_) return;
    phase_ = phase;
    Q_EMIT phaseChanged();
}

}  // namespace amberglade::share

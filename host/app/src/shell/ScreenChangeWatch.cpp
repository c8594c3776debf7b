#include "amberglade/app/ScreenChangeWatch.h"

#include <poll.h>

namespace amberglade::app {

ScreenChangeWatch::ScreenChangeWatch(std::unique_ptr<desktop::ScreenChanges> changes, std::function<void()> onChange)
    : changes_(std::move(changes)), onChange_(std::move(onChange)) {
    settle_.setSingleShot(true);
    settle_.setInterval(settleMilliseconds);
    connect(&settle_, &QTimer::timeout, this, [this] { onChange_(); });
    notifier_ = std::make_unique<QSocketNotifier>(changes_->fileDescriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { take(); });
}

ScreenChangeWatch::~ScreenChangeWatch() = default;

void ScreenChangeWatch::take() {
    if (changes_->takeChanges()) {
        settle_.start();
        return;
    }
    // Read to the end and still readable: the X connection broke, and would wake the loop for good.
    pollfd readable{changes_->fileDescriptor(), POLLIN, 0};
    if (::poll(&readable, 1, 0) > 0) notifier_->setEnabled(false);
}

}  // namespace amberglade::app

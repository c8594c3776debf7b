#include "amberglade/app/AppWindows.h"

#include <QEvent>
#include <QWidget>

namespace amberglade::app {

void AppWindows::track(QWidget* window) { window->installEventFilter(this); }

void AppWindows::didAppear(QWidget* window) {
    if (++count_ != 1) return;
    window->raise();
    window->activateWindow();
}

void AppWindows::didDisappear() { count_ = count_ - 1 <= 0 ? 0 : count_ - 1; }

bool AppWindows::eventFilter(QObject* watched, QEvent* event) {
    // Spontaneous show events (a window coming back from another workspace) are no new openings.
    if (event->type() == QEvent::Show && !event->spontaneous()) didAppear(static_cast<QWidget*>(watched));
    if (event->type() == QEvent::Hide && !event->spontaneous()) didDisappear();
    return false;
}

}  // namespace amberglade::app

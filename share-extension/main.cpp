// amberglade-share: file managers start it through "Open With" with the files and folders the user
// picked. It shows a small window, and on Send hands them to the running host, which offers them
// to its connected Viewer. Exit status 0 when the host took them, 1 when the user cancelled.

#include "amberglade/share/ShareView.h"
#include "amberglade/share/ShareViewController.h"

#include <QApplication>
#include <QPointer>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Closing the window cancels the share, which sets the exit status itself.
    QApplication::setQuitOnLastWindowClosed(false);

    using amberglade::share::ShareViewController;
    ShareViewController controller([](int exitCode) { QCoreApplication::exit(exitCode); });
    // The window's actions reach the controller only while it exists.
    QPointer<ShareViewController> weakController(&controller);
    amberglade::share::ShareView view(
        controller.model(),
        [weakController] {
            if (weakController) weakController->cancel();
        },
        [weakController] {
            if (weakController) weakController->send();
        });
    // Qt has taken its own options out of the arguments by now; the rest name the shared items. They
    // are read before the window shows, so that it never takes a Return while it cannot send.
    controller.loadItems(QCoreApplication::arguments().mid(1));
    view.show();
    view.raise();
    view.activateWindow();
    return QApplication::exec();
}

#pragma once

#include <QObject>
#include <QUrl>

namespace amberglade::app {

// Opens the web links of the host's windows (QDesktopServices::openUrl of http and https) with the
// desktop's opener, xdg-open, started as every program the host starts (desktop/ChildProcesses.h):
// Qt's own launch would hand it the host's blocked signals. Lives on the GUI thread for as long as
// the links may be opened; while it lives it is the handler for those schemes.
class LinkOpener : public QObject {
    Q_OBJECT

public:
    LinkOpener();
    ~LinkOpener() override;
    LinkOpener(const LinkOpener&) = delete;
    LinkOpener& operator=(const LinkOpener&) = delete;

public Q_SLOTS:
    void open(const QUrl& url);
};

}  // namespace amberglade::app

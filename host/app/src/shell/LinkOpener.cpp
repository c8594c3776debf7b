#include "amberglade/app/LinkOpener.h"

#include "amberglade/desktop/ChildProcesses.h"

#include <QDesktopServices>

namespace amberglade::app {
namespace {

constexpr const char* schemes[] = {"http", "https"};

}  // namespace

LinkOpener::LinkOpener() {
    for (const char* scheme : schemes) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

LinkOpener::~LinkOpener() {
    for (const char* scheme : schemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void LinkOpener::open(const QUrl& url) {
    desktop::startDetached("xdg-open", {url.toString(QUrl::FullyEncoded).toStdString()});
}

}  // namespace amberglade::app

#pragma once

#include <QList>
#include <QStringList>
#include <QUrl>

namespace amberglade::share {

// The local files named by the program's arguments, in order, as file URLs: an argument is either a
// path (relative ones taken from the working folder) or a file:// URL on this computer. URLs of any
// other kind, file URLs naming another host, and empty arguments are skipped. Whether the files
// exist is the host's business.
QList<QUrl> sharedFiles(const QStringList& arguments);

}  // namespace amberglade::share

#include "amberglade/app/QtAppProcess.h"

#include "amberglade/desktop/Relaunch.h"

#include <QCoreApplication>

namespace amberglade::app {
namespace {

class QtAppProcess final : public AppProcess {
public:
    void relaunch() override { desktop::relaunchSelf(); }
    void terminate() override { QCoreApplication::quit(); }
};

}  // namespace

std::shared_ptr<AppProcess> makeQtAppProcess() { return std::make_shared<QtAppProcess>(); }

}  // namespace amberglade::app

#pragma once

#include "amberglade/app/AppProcess.h"

#include <memory>

namespace amberglade::app {

// This process under Qt: relaunching starts the program anew; terminating quits the event loop.
std::shared_ptr<AppProcess> makeQtAppProcess();

}  // namespace amberglade::app

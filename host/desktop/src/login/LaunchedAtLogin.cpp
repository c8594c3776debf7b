#include "amberglade/desktop/LoginItem.h"

#include "AutostartEntry.h"

#include <cstdlib>
#include <cstring>

namespace amberglade::desktop {

bool wasLaunchedAsLoginItem() {
    const char* value = std::getenv(launchedAtLoginVariable);
    const bool launchedAtLogin = value != nullptr && std::strcmp(value, "1") == 0;
    ::unsetenv(launchedAtLoginVariable);
    return launchedAtLogin;
}

}  // namespace amberglade::desktop

#include "amberglade/app/DesktopInventory.h"

#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/desktop/NetworkInventory.h"

namespace amberglade::app {
namespace {

class SystemInventory final : public DesktopInventory {
public:
    std::vector<DisplayInfo> displays() override { return desktop::currentDisplays(); }
    std::vector<std::string> addresses() override { return desktop::localIPv4Addresses(); }
};

}  // namespace

std::shared_ptr<DesktopInventory> makeSystemInventory() { return std::make_shared<SystemInventory>(); }

}  // namespace amberglade::app

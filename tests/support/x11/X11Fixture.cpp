#include "X11Fixture.h"

#include "HelperMissing.h"
#include "amberglade/desktop/DisplayInventory.h"

#include <algorithm>

namespace amberglade::testing {

using namespace amberglade::desktop;

PrivateXServer* X11Fixture::server = nullptr;
std::string X11Fixture::whyNot;

bool sharedTwoMonitorServer(std::string& whyNot) {
    X11Fixture::SetUpTestSuite();
    whyNot = X11Fixture::whyNot;
    return X11Fixture::server != nullptr;
}

void X11Fixture::SetUpTestSuite() {
    if (server != nullptr || !whyNot.empty()) return;
    // Lives until the process ends, so every suite of the binary shares one server.
    static std::unique_ptr<PrivateXServer> owner = PrivateXServer::start(3840, 1080, whyNot);
    if (!owner) return;
    X11TestClient arranger;
    const auto outputs = arranger.outputs();
    if (!arranger.connected() || outputs.empty() ||
        !arranger.setMonitor("LEFT", false, 0, 56, 1280, 1024, outputs.front()) ||
        !arranger.setMonitor("RIGHT", true, 1280, 0, 2560, 1080, std::nullopt)) {
        whyNot = "the X server took no RandR monitors";
        return;
    }
    server = owner.get();
}

DisplayInfo X11Fixture::displayWithID(std::uint32_t id) {
    const std::vector<DisplayInfo> displays = currentDisplays();
    const auto found = std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.id == id; });
    return found != displays.end() ? *found : DisplayInfo{};
}

void X11Fixture::SetUp() {
    if (server == nullptr) HELPER_MISSING() << "No private X server: " << whyNot;
    client = std::make_unique<X11TestClient>();
    ASSERT_TRUE(client->connected());
}

}  // namespace amberglade::testing

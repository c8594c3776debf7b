#include "PrivateXServer.h"
#include "ScopedEnvironment.h"

#include "amberglade/desktop/DesktopAccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace amberglade::testing {

using namespace amberglade::desktop;

namespace {

TEST(DesktopAccessX11, AnXvfbOffersCaptureAndInjection) {
    std::string whyNot;
    const auto server = PrivateXServer::start(640, 480, whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    const auto access = makeSystemDesktopAccess();
    EXPECT_TRUE(access->canCaptureScreens());
    EXPECT_TRUE(access->canPostEvents());
}

TEST(DesktopAccessX11, NoXServerOffersNothing) {
    ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X4999"));
    const auto access = makeSystemDesktopAccess();
    // A display where nothing listens, and none at all.
    for (const std::optional<std::string>& display : {std::optional<std::string>(":4999"), std::optional<std::string>()}) {
        ScopedEnvironment displayVariable("DISPLAY", display);
        EXPECT_FALSE(access->canCaptureScreens()) << "DISPLAY=" << display.value_or("(unset)");
        EXPECT_FALSE(access->canPostEvents()) << "DISPLAY=" << display.value_or("(unset)");
    }
}

}  // namespace
}  // namespace amberglade::testing

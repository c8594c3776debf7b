#pragma once

#include "PrivateXServer.h"
#include "X11TestClient.h"

#include "amberglade/protocol/Message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace amberglade::testing {

// Starts, once per process, the Xvfb that `X11Fixture` describes; false, with the reason, when it
// cannot. For fixtures that cannot derive from `X11Fixture`.
bool sharedTwoMonitorServer(std::string& whyNot);

// One Xvfb for the whole test binary, 3840 x 1080 pixels, laid out as two monitors:
// "LEFT", 1280 x 1024 at (0, 56), showing the server's one output, and "RIGHT", the primary,
// 2560 x 1080 at (1280, 0), a monitor without outputs.
class X11Fixture : public ::testing::Test {
protected:
    static constexpr std::uint32_t outputlessBit = 0x80000000;

    static void SetUpTestSuite();
    void SetUp() override;

    // The display id of each monitor, as the inventory names them.
    std::uint32_t leftID() const { return client->outputs().at(0); }
    std::uint32_t rightID() const { return outputlessBit | client->atom("RIGHT"); }
    // The display as the inventory reads it now; an empty one when there is none with that id.
    static DisplayInfo displayWithID(std::uint32_t id);

    std::unique_ptr<X11TestClient> client;

private:
    friend bool sharedTwoMonitorServer(std::string& whyNot);

    static PrivateXServer* server;
    static std::string whyNot;
};

}  // namespace amberglade::testing

/*
 * Compares what currentDisplays() reports with monitors and EDID data that the tests put on an X
 * server. Most tests use the fixture's server with its LEFT and RIGHT monitors, change it through
 * the fixture's client, take readings, and restore it before judging them. The restart test runs
 * two servers of its own, one after the other.
 */
#include "X11Fixture.h"

#include "amberglade/desktop/DisplayInventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace amberglade::testing {

using namespace amberglade::desktop;

namespace {

using DisplayInventoryTest = X11Fixture;

// Builds a 128-byte EDID base block with just a header, a serial, a name and a valid checksum. The
// name field holds 13 bytes with its newline, so a name over 12 characters loses the newline, and
// one over 13 is cut.
std::vector<std::uint8_t> edidNamed(const std::string& name, std::uint8_t serial) {
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    // The lowest byte of the four-byte little-endian serial number; the other three stay zero.
    edid[12] = serial;
    // A serial-number descriptor first, so the name is not simply the first descriptor.
    edid[57] = 0xFF;
    // Descriptors are 18 bytes each from offset 54, so the second starts at 72. Its fourth byte is
    // the type, and 0xFC marks a monitor name.
    edid[72 + 3] = 0xFC;
    std::string text = name + "\n";
    // "Amber Test" is 10 characters, so with the newline and two spaces it fills the 13 bytes.
    text.resize(13, ' ');
    std::copy(text.begin(), text.end(), edid.begin() + 72 + 5);
    // All 128 bytes must add up to a multiple of 256. When the others already do, this is 256,
    // which the cast turns into 0.
    edid[127] = static_cast<std::uint8_t>(256 - std::accumulate(edid.begin(), edid.end() - 1, 0) % 256);
    return edid;
}

TEST_F(DisplayInventoryTest, TwoMonitorsGiveTwoDisplaysInGlobalCoordinatesWithTheMainOneFirst) {
    const std::vector<DisplayInfo> displays = currentDisplays();
    ASSERT_EQ(displays.size(), 2u);

    const DisplayInfo& main = displays[0];
    EXPECT_EQ(main.id, rightID());
    EXPECT_EQ(main.name, "RIGHT");
    EXPECT_EQ(main.frame, (DisplayInfo::Frame{0, 0, 2560, 1080}));
    EXPECT_EQ(main.pixelWidth, 2560u);
    EXPECT_EQ(main.pixelHeight, 1080u);
    EXPECT_TRUE(main.isMain);

    const DisplayInfo& left = displays[1];
    EXPECT_EQ(left.id, leftID());
    EXPECT_EQ(left.name, "LEFT");
    // Positions are relative to the main display's corner: RIGHT lies at 1280,0 on the X screen
    // and LEFT at 0,56, which gives -1280,56.
    EXPECT_EQ(left.frame, (DisplayInfo::Frame{-1280, 56, 1280, 1024}));
    EXPECT_EQ(left.pixelWidth, 1280u);
    EXPECT_EQ(left.pixelHeight, 1024u);
    EXPECT_FALSE(left.isMain);

    ASSERT_TRUE(main.uuid && left.uuid);
    EXPECT_NE(*main.uuid, *left.uuid);
    EXPECT_EQ(currentDisplays(), displays) << "a second reading gives the same ids and UUIDs";
}

TEST_F(DisplayInventoryTest, MovingThePrimaryFlagMovesTheOrigin) {
    ASSERT_TRUE(client->setMonitor("RIGHT", false, 1280, 0, 2560, 1080, std::nullopt));
    ASSERT_TRUE(client->setMonitor("LEFT", true, 0, 56, 1280, 1024, client->outputs().at(0)));
    const std::vector<DisplayInfo> displays = currentDisplays();
    // The layout is put back before the checks, because a failed ASSERT returns at once and would
    // leave it changed.
    ASSERT_TRUE(client->setMonitor("LEFT", false, 0, 56, 1280, 1024, client->outputs().at(0)));
    ASSERT_TRUE(client->setMonitor("RIGHT", true, 1280, 0, 2560, 1080, std::nullopt));

    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].id, leftID());
    EXPECT_TRUE(displays[0].isMain);
    EXPECT_EQ(displays[0].frame, (DisplayInfo::Frame{0, 0, 1280, 1024}));
    EXPECT_EQ(displays[1].id, rightID());
    EXPECT_FALSE(displays[1].isMain);
    // LEFT at 0,56 is now the origin, so RIGHT at 1280,0 becomes 1280,-56.
    EXPECT_EQ(displays[1].frame, (DisplayInfo::Frame{1280, -56, 2560, 1080}));
}

TEST_F(DisplayInventoryTest, TheEdidNamesTheDisplayAndKeysItsUuid) {
    const xcb_randr_output_t output = client->outputs().at(0);
    // Returns a copy, as the list passed in is a temporary that is gone after the statement.
    const auto leftOf = [&](const std::vector<DisplayInfo>& displays) {
        return *std::find_if(displays.begin(), displays.end(),
                             [&](const DisplayInfo& display) { return display.id == output; });
    };
    const DisplayInfo withoutEdid = leftOf(currentDisplays());

    ASSERT_TRUE(client->setOutputProperty(output, "EDID", edidNamed("Amber Test", 1)));
    const DisplayInfo first = leftOf(currentDisplays());
    const DisplayInfo again = leftOf(currentDisplays());
    ASSERT_TRUE(client->setOutputProperty(output, "EDID", edidNamed("Amber Test", 2)));
    const DisplayInfo otherSerial = leftOf(currentDisplays());
    ASSERT_TRUE(client->deleteOutputProperty(output, "EDID"));

    EXPECT_EQ(first.name, "Amber Test");
    ASSERT_TRUE(first.uuid && again.uuid && otherSerial.uuid);
    EXPECT_EQ(*first.uuid, *again.uuid);
    EXPECT_NE(*first.uuid, *withoutEdid.uuid);
    EXPECT_NE(*first.uuid, *otherSerial.uuid) << "two panels of one model differ by serial";
    // With the property deleted, name and UUID must return to the earlier values, so nothing may
    // linger from the EDID.
    EXPECT_EQ(leftOf(currentDisplays()), withoutEdid);
}

// The host keeps one X connection for the whole process; after the server restarts, the very first
// reading must come from the new one, not from the dead connection.
TEST(DisplayInventoryRestartTest, TheFirstReadingAfterTheServerRestartsComesFromTheNewServer) {
    std::string whyNot;
    auto first = PrivateXServer::start(1024, 768, whyNot);
    ASSERT_TRUE(first) << whyNot;
    const std::vector<DisplayInfo> before = currentDisplays();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before.front().pixelWidth, 1024u);

    first.reset();
    // A different size from the first server's 1024x768 shows which server a reading came from.
    const auto second = PrivateXServer::start(1280, 720, whyNot);
    ASSERT_TRUE(second) << whyNot;
    const std::vector<DisplayInfo> after = currentDisplays();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.front().pixelWidth, 1280u);
    EXPECT_EQ(after.front().pixelHeight, 720u);
}

}  // namespace
}  // namespace amberglade::testing

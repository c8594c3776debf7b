// The status view's texts: addresses, the stream's figures in two locales, access from away, the
// version, received files, the Viewer's connection time and the device symbol.

#include "amberglade/app/StatusTexts.h"

#include <gtest/gtest.h>

namespace amberglade::testing {
namespace {

using away::AwayState;

// The port is looked at first: while it is nullopt, the text is the same with or without an
// address. With a port, an empty list gives a message that still names it, and two addresses
// become two lines joined by one newline, with none at the end, since whole strings are compared.
TEST(StatusTextsTest, AddressesAreOneLinePerAddressOnceThePortIsKnown) {
    struct Case {
        std::optional<std::uint16_t> port;
        std::vector<std::string> addresses;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, {}, "Starting…"},
        {std::nullopt, {"192.168.1.20"}, "Starting…"},
        {47820, {}, "No network connection (port 47820)"},
        {47820, {"192.168.1.20"}, "192.168.1.20:47820"},
        {47820, {"192.168.1.20", "10.0.0.7"}, "192.168.1.20:47820\n10.0.0.7:47820"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::addressText(c.port, c.addresses).toStdString(), c.text);
    }
}

// The two figures round differently. The frame rate becomes a whole number with halves going up:
// 59.5 gives 60, 29.49 gives 29, and 0.5 gives 1 where rounding halves to even would give 0. The
// bit rate keeps one decimal, so 3 is written 3.0 and 0.04 becomes 0.0. The locale changes only
// the bit rate's separators; a width of 1920 stays ungrouped.
TEST(StatusTextsTest, StreamFiguresRoundTheFrameRateAndWriteTheBitRateInTheLocale) {
    // Both locales name their territory, so the expected separators don't depend on the settings
    // of the machine that runs the test.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    struct Case {
        int width;
        int height;
        double fps;
        double mbps;
        QLocale locale;
        std::string text;
    };
    const Case cases[] = {
        {1920, 1080, 60, 12.5, english, "1920×1080 · 60 fps · 12.5 Mbps"},
        {1920, 1080, 59.5, 12.5, english, "1920×1080 · 60 fps · 12.5 Mbps"},
        {1280, 720, 29.49, 3, english, "1280×720 · 29 fps · 3.0 Mbps"},
        {1280, 720, 0.5, 0.04, english, "1280×720 · 1 fps · 0.0 Mbps"},
        {3840, 2160, 30, 12.5, german, "3840×2160 · 30 fps · 12,5 Mbps"},
        {3840, 2160, 120, 1234.5, german, "3840×2160 · 120 fps · 1.234,5 Mbps"},
        {3840, 2160, 120, 1234.5, english, "3840×2160 · 120 fps · 1,234.5 Mbps"},
    };
    for (const auto& c : cases) {
        session::StreamStatus stream;
        stream.width = c.width;
        stream.height = c.height;
        stream.framesPerSecond = c.fps;
        stream.megabitsPerSecond = c.mbps;
        EXPECT_EQ(app::streamText(stream, c.locale).toStdString(), c.text);
    }
}

// The cases pin down an order of precedence: a missing service comes first, then a switch that is
// off, then having no devices, and only after these does the connection's state matter. So offline
// with the switch on but no device still gives `willReach`.
TEST(StatusTextsTest, AwayTextFollowsTheSwitchTheDevicesAndTheServiceState) {
    const std::string localOnly = "Paired devices connect only on this computer's network.";
    const std::string willReach = "Paired devices will reach this computer from anywhere, while it's awake.";
    const std::string connecting = "Connecting to the Amberglade service…";
    const std::string online = "Paired devices can reach this computer from anywhere. It stays awake while plugged in.";
    const std::string offline = "Can't reach the Amberglade service. Trying again…";
    const std::string needsService = "Access from away needs a rendezvous service, set when Amberglade Host is built.";
    struct Case {
        bool allowed;
        bool hasDevices;
        away::AwayState state;
        std::string text;
        // Last and true by default, so that just the rows without a service have to spell it out.
        bool hasService = true;
    };
    const Case cases[] = {
        {false, false, away::AwayState::online, localOnly},
        {false, true, away::AwayState::online, localOnly},
        {false, true, away::AwayState::offline, localOnly},
        {true, false, away::AwayState::off, willReach},
        {true, false, away::AwayState::online, willReach},
        {true, false, away::AwayState::offline, willReach},
        {true, true, away::AwayState::off, connecting},
        {true, true, away::AwayState::connecting, connecting},
        {true, true, away::AwayState::online, online},
        {true, true, away::AwayState::offline, offline},
        // A build that names no service can reach nobody, whatever the switch says.
        {true, true, away::AwayState::offline, needsService, false},
        {true, false, away::AwayState::off, needsService, false},
        {false, true, away::AwayState::off, needsService, false},
    };
    for (const auto& c : cases) {
        // Several rows expect the same text, so the inputs are printed to tell which one failed.
        EXPECT_EQ(app::awayStatusText(c.hasService, c.allowed, c.hasDevices, c.state).toStdString(), c.text)
            << c.hasService << c.allowed << c.hasDevices << static_cast<int>(c.state);
    }
}

// The version and the build each get their own question mark, whatever the other holds. A notice
// that is present but empty counts as none, so QString() leaves no dangling separator after the
// build.
TEST(StatusTextsTest, VersionSaysQuestionMarksForWhatIsMissingAndAddsANoticeOnlyWhenThereIsOne) {
    struct Case {
        std::optional<QString> version;
        std::optional<QString> build;
        std::optional<QString> notice;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "Version ? (?)"},
        {"1.4", std::nullopt, std::nullopt, "Version 1.4 (?)"},
        {std::nullopt, "212", std::nullopt, "Version ? (212)"},
        {"1.4", "212", std::nullopt, "Version 1.4 (212)"},
        {"1.4", "212", QString(), "Version 1.4 (212)"},
        {"1.4", "212", QString::fromUtf8("© 2025 Brel"), "Version 1.4 (212) · © 2025 Brel"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::versionText(c.version, c.build, c.notice).toStdString(), c.text);
    }
}

TEST(StatusTextsTest, FilesAreNewsForLessThanTenMinutesAndCountedInTheRightNumber) {
    // The row lasts 600 seconds from 1000, with the end excluded: 1599.9 still shows it, exactly
    // 1600 does not.
    const identity::Date at{1000};
    EXPECT_TRUE(app::showsFilesRow(at, identity::Date{1000}));
    EXPECT_TRUE(app::showsFilesRow(at, identity::Date{1599}));
    EXPECT_TRUE(app::showsFilesRow(at, identity::Date{1599.9}));
    EXPECT_FALSE(app::showsFilesRow(at, identity::Date{1600}));
    EXPECT_FALSE(app::showsFilesRow(at, identity::Date{5000}));

    // Only 1 takes the singular, in the noun and the verb alike; 0 goes with the plural.
    EXPECT_EQ(app::filesText(1).toStdString(), "1 file arrived in Downloads, and is on the clipboard");
    EXPECT_EQ(app::filesText(0).toStdString(), "0 files arrived in Downloads, and are on the clipboard");
    EXPECT_EQ(app::filesText(3).toStdString(), "3 files arrived in Downloads, and are on the clipboard");
}

// A negative time is shown as zero. Minutes are padded to two digits only once there is an hour
// before them: 65 is 1:05, but 3723 is 3600 + 2 × 60 + 3 and so 1:02:03.
TEST(StatusTextsTest, ConnectionTimeShowsMinutesAndSecondsThenHours) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {-5, "0:00"},    {0, "0:00"},       {5, "0:05"},       {65, "1:05"},
        {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {36000 + 59, "10:00:59"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(app::elapsedText(seconds).toStdString(), text) << seconds;
}

// The letters may stand anywhere in the name, but must be adjacent: the space in "i Pad" breaks
// the match. A name that doesn't match falls back to the phone.
TEST(StatusTextsTest, DevicesNamedForAnIPadInAnyCaseGetTheTabletSymbol) {
    const std::pair<const char*, app::Symbol> cases[] = {
        {"my ipad", app::Symbol::tablet}, {"Kitchen iPad", app::Symbol::tablet}, {"IPAD PRO", app::Symbol::tablet},
        {"Pixel", app::Symbol::phone},    {"Anna's iPhone", app::Symbol::phone}, {"i Pad", app::Symbol::phone},
    };
    for (const auto& [name, symbol] : cases) EXPECT_EQ(app::deviceSymbol(QString::fromUtf8(name)), symbol) << name;
}

}  // namespace
}  // namespace amberglade::testing

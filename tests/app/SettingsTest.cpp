#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include "amberglade/app/Settings.h"
#include "amberglade/core/Log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace amberglade {

using namespace amberglade::app;
using testing::TemporaryFolder;

namespace {

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool loggedError(const std::string& part) {
    for (const auto& record : Log::recorded()) {
        if (record.level == LogLevel::error && record.category == "Connection" &&
            record.message.find(part) != std::string::npos)
            return true;
    }
    return false;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { Log::startRecording(); }
    void TearDown() override { Log::stopRecording(); }

    void write(const std::string& text) {
        std::filesystem::create_directories(folder);
        std::ofstream(file, std::ios::binary) << text;
    }

    TemporaryFolder home{"amberglade-settings"};
    std::filesystem::path folder = home.path() / "config" / "amberglade";
    std::filesystem::path file = folder / "settings.json";
};

TEST_F(SettingsTest, EachTypeSurvivesARestartAndUnknownKeysAreKept) {
    write(R"({"fromALaterVersion": {"nested": [1, 2.5, null]}})");
    {
        Settings settings(file);
        settings.set("allowsAccessFromAway", true);
        settings.set("hostID", "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
        settings.set("mutedOutputs", std::vector<std::string>{"alsa_output.pci", "sink \"two\" ✓"});
        settings.set("empty", std::vector<std::string>{});
        settings.set("gone", false);
        settings.remove("gone");
    }
    Settings reread(file);
    EXPECT_EQ(reread.boolValue("allowsAccessFromAway"), true);
    EXPECT_EQ(reread.stringValue("hostID"), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(reread.stringList("mutedOutputs"), (std::vector<std::string>{"alsa_output.pci", "sink \"two\" ✓"}));
    EXPECT_EQ(reread.stringList("empty"), std::vector<std::string>{});
    EXPECT_EQ(reread.boolValue("gone"), std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(contentsOf(file))["fromALaterVersion"],
              nlohmann::json::parse(R"({"nested": [1, 2.5, null]})"));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"settings.json"}) << "a temporary file was left";
}

TEST_F(SettingsTest, AValueOfAnotherTypeReadsAsAbsent) {
    write(R"({"flag": "true", "name": 7, "list": ["a", 1], "notList": "a", "nothing": null, "object": {}})");
    Settings settings(file);
    for (const char* key : {"name", "list", "notList", "nothing", "object", "missing"}) {
        EXPECT_EQ(settings.boolValue(key), std::nullopt) << key;
    }
    for (const char* key : {"name", "list", "nothing", "object", "missing"}) {
        EXPECT_EQ(settings.stringValue(key), std::nullopt) << key;
    }
    for (const char* key : {"flag", "name", "list", "notList", "nothing", "object", "missing"}) {
        EXPECT_EQ(settings.stringList(key), std::nullopt) << key;
    }
}

TEST_F(SettingsTest, AnUnusableFileIsMovedAsideAndNeverOverwritten) {
    const std::string unusable[] = {"{\"hostID\": \"cut off", "[true]", "\"text\"", "\xff\xfe{}", ""};
    std::vector<std::string> expectedNames{"settings.json"};
    for (std::size_t i = 0; i < std::size(unusable); ++i) {
        write(unusable[i]);
        Settings settings(file);
        EXPECT_TRUE(loggedError(file.string())) << i;
        EXPECT_EQ(settings.stringValue("hostID"), std::nullopt);
        settings.set("allowsAccessFromAway", false);

        const std::string aside =
            i == 0 ? "settings.json.unreadable" : "settings.json.unreadable-" + std::to_string(i + 1);
        expectedNames.push_back(aside);
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(namesIn(folder), expectedNames);
        EXPECT_EQ(contentsOf(folder / aside), unusable[i]) << "the copy aside must be byte-identical";
    }
    EXPECT_EQ(contentsOf(folder / "settings.json.unreadable"), unusable[0]) << "the first copy was overwritten";
}

TEST_F(SettingsTest, AMissingFileIsEmptyAndItsFoldersAreMadeOnTheFirstChange) {
    Settings settings(file);
    EXPECT_EQ(settings.boolValue("allowsAccessFromAway"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config"));
    settings.set("allowsAccessFromAway", true);
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SettingsTest, AFailedWriteIsLoggedAndTheValueHoldsForThisRun) {
    std::filesystem::create_directories(home.path() / "config");
    std::ofstream(folder) << "a file where the settings folder belongs";
    Settings settings(file);
    settings.set("allowsAccessFromAway", true);
    EXPECT_TRUE(loggedError("Couldn't save the settings"));
    EXPECT_EQ(settings.boolValue("allowsAccessFromAway"), true);
}

TEST_F(SettingsTest, TheHostIDIsKeptWhenValidAndOtherwiseReplacedAndStored) {
    struct Case {
        std::string file;
        bool kept;
    };
    const Case cases[] = {
        {R"({})", false},
        {R"({"hostID": "not a uuid"})", false},
        {R"({"hostID": 42})", false},
        {R"({"hostID": "3F2504E0-4F89-11D3-9A0C-0305E82C3301"})", true},
        {R"({"hostID": "3f2504e0-4f89-11d3-9a0c-0305e82c3301"})", true},
    };
    for (const auto& testCase : cases) {
        write(testCase.file);
        Uuid first;
        {
            Settings settings(file);
            first = persistentHostID(settings);
            if (testCase.kept) {
                EXPECT_EQ(first, Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301")) << testCase.file;
            }
        }
        Settings reread(file);
        const auto stored = reread.stringValue("hostID");
        ASSERT_TRUE(stored) << testCase.file;
        EXPECT_EQ(Uuid::parse(*stored), first) << testCase.file;
        if (!testCase.kept) {
            EXPECT_EQ(stored->size(), 36u);
        }
        EXPECT_EQ(persistentHostID(reread), first) << testCase.file;
    }
}

TEST_F(SettingsTest, TheDefaultFileFollowsTheConfigFolder) {
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", "/somewhere/config");
    EXPECT_EQ(Settings::defaultFile(), std::filesystem::path("/somewhere/config/amberglade/settings.json"));
}

}  // namespace
}  // namespace amberglade

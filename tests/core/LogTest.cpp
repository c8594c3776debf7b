#include "amberglade/core/Log.h"

#include <gtest/gtest.h>

#include <thread>

namespace amberglade {
namespace {

TEST(Log, RecordsCategoryLevelAndFormattedMessage) {
    Log::startRecording();
    Log::connection().log("Listening on port {}", 47820);
    Log::performance().info("Bitrate now {:.1f} Mbps", 12.25);
    Log::security().error("Pairing failed");
    const auto records = Log::recorded();
    Log::stopRecording();

    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].category, "Connection");
    EXPECT_EQ(records[0].level, LogLevel::defaultLevel);
    EXPECT_EQ(records[0].message, "Listening on port 47820");
    EXPECT_EQ(records[1].category, "Performance");
    EXPECT_EQ(records[1].message, "Bitrate now 12.2 Mbps");
    EXPECT_EQ(records[2].level, LogLevel::error);
}

TEST(Log, EveryCategoryHasItsName) {
    EXPECT_EQ(Log::connection().category(), "Connection");
    EXPECT_EQ(Log::capture().category(), "Capture");
    EXPECT_EQ(Log::encoding().category(), "Encoding");
    EXPECT_EQ(Log::discovery().category(), "Discovery");
    EXPECT_EQ(Log::input().category(), "Input");
    EXPECT_EQ(Log::performance().category(), "Performance");
    EXPECT_EQ(Log::security().category(), "Security");
}

TEST(Log, ConcurrentWritersLoseNothing) {
    Log::startRecording();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 250; ++i) Log::capture().debug("writer {} line {}", t, i);
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(Log::recorded().size(), 1000u);
    Log::stopRecording();
}

TEST(Log, NothingIsKeptWhileNotRecording) {
    Log::stopRecording();
    Log::input().log("unrecorded");
    EXPECT_TRUE(Log::recorded().empty());
}

}  // namespace
}  // namespace amberglade

/*
 * Supplies fixed protocol messages for tests that need one of each kind. The values are literals,
 * with no clock or randomness, so separate calls build the same contents, and each call returns
 * its own vector that a test may change.
 */
#pragma once

#include "amberglade/protocol/Message.h"

#include <vector>

namespace amberglade::testing {

// The sixteen bytes all differ, so one that is lost or moved changes the value.
inline Uuid sampleUuid() {
    return Uuid(
        Uuid::Bytes16{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
}

// One message of every type, each field away from its default, in raw-value order.
inline std::vector<Message> sampleMessages() {
    // The cursor and mouse entries share this point. Its x and y differ, so swapped coordinates
    // show, and 0.25 and 0.75 are exact in binary, so they can be compared with plain equality.
    const DisplayPoint point{7, 0.25, 0.75};
    // A new type goes in at its raw-value position, not at the end. Where list items have an
    // optional field, as in DisplayList and WakeInfo, one item sets it and the other leaves it
    // empty, so both cases are covered.
    return {
        Hello{1, "Anna’s iPad"},
        HelloAck{1, sampleUuid(), "Studio Mac"},
        ErrorMessage{ErrorMessage::Code::unsupportedVersion, "Update the app.", VersionRange{1, 1}},
        PairRequest{Bytes{1, 2, 3}},
        PairResult{true, Bytes{4, 5}},
        Goodbye{},
        DisplayList{{DisplayInfo{1, "Built-in", {0, 0, 1440, 900}, 2880, 1800, true, sampleUuid()},
                     DisplayInfo{2, "External", {1440, -200, 1920, 1080}, 1920, 1080, false, std::nullopt}}},
        SelectDisplay{2},
        Thumbnails{true},
        CursorImage{9, 16, 24, 1.5, 2.5, Bytes{0x89, 'P', 'N', 'G'}, true},
        CursorPosition{point},
        Quality{QualityMode::lowLatency},
        Audio{true},
        ClipboardContent{"héllo", Bytes{'{', '\\', 'r', 't', 'f', '}'}, true},
        WakeInfo{{WakeTarget{Bytes{0, 1, 2, 3, 4, 5}, "192.168.1.20", "192.168.1.255"},
                  WakeTarget{Bytes{6, 7, 8, 9, 10, 11}, "10.0.0.2", std::nullopt}}},
        LockWhenDone{true},
        StreamConfiguration{1,
                            StreamKind::thumbnail,
                            StreamConfiguration::Codec::hevc,
                            1920,
                            1080,
                            {Bytes{0x40, 1}, Bytes{0x42, 1, 2}, Bytes{0x44}}},
        VideoFrame{1, StreamKind::primary, 42, 123'456'789, true, Bytes{0, 0, 0, 2, 0x65, 0x88}},
        RequestKeyframe{3},
        FrameAck{0xFFFF'FFFF'FFFF'FFFFULL},
        AudioConfiguration{AudioConfiguration::Codec::opus, 48'000, 2, 960, Bytes{}},
        AudioFrame{5, 6, Bytes{0xFC, 0xFF}},
        StreamReport{60, 2, 1, 8'000'000},
        Privacy{true},
        FullColor{true},
        MuteMac{true},
        Ping{77, 1'000},
        Pong{77, 1'000, 2'000, 2'001},
        FileOffer{0x8000'0001, {{"a.txt", 3}, {"photo.jpg", 1'000'000}}},
        FileAccept{11},
        FileChunk{11, 1, 65'536, Bytes{9, 8, 7}},
        FileCancel{12},
        FileReceived{13},
        FrameRate{60},
        MouseMove{point},
        MouseDown{point, MouseButton::right},
        MouseUp{point, MouseButton::middle},
        Scroll{-1.5, 3.25, Scroll::Phase::momentumEnded},
        KeyDown{KeyCode::returnKey, KeyModifiers{KeyModifiers::shift, KeyModifiers::function}},
        KeyUp{KeyCode(0xFFFF), KeyModifiers(0x1F)},
        TextInput{"日本語 ok"},
        Shortcut{KeyCode(0x14), KeyModifiers{KeyModifiers::command}},
    };
}

}  // namespace amberglade::testing

#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/Uuid.h"
#include "amberglade/protocol/DisplayGeometry.h"
#include "amberglade/protocol/InputValues.h"
#include "amberglade/protocol/MessageType.h"
#include "amberglade/protocol/WireProtocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace amberglade {

enum class StreamKind : std::uint8_t { primary = 0, thumbnail = 1 };

constexpr std::uint8_t rawValue(StreamKind kind) { return static_cast<std::uint8_t>(kind); }
constexpr std::optional<StreamKind> streamKindFromRaw(std::uint8_t raw) {
    if (raw > 1) return std::nullopt;
    return static_cast<StreamKind>(raw);
}

// The automatic mode (raw value 0) is spelled `automatic` because `auto` is a C++ keyword.
enum class QualityMode : std::uint8_t { automatic = 0, quality = 1, balanced = 2, lowLatency = 3 };

constexpr std::uint8_t rawValue(QualityMode mode) { return static_cast<std::uint8_t>(mode); }
constexpr std::optional<QualityMode> qualityModeFromRaw(std::uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<QualityMode>(raw);
}

// ---- Payload records --------------------------------------------------------------------------

struct Hello {
    static constexpr MessageType type = MessageType::hello;
    // The most UTF-8 bytes of a device name that the host keeps, shows and stores.
    static constexpr std::size_t mostDeviceNameBytes = 255;

    std::uint16_t protocolVersion = 0;
    std::string deviceName;

    // A device name from a peer as the host keeps it: well-formed UTF-8 (invalid sequences become
    // U+FFFD) of at most `mostDeviceNameBytes` bytes, cut before a character that does not fit,
    // never inside one. Looks at no more than a few bytes past the limit, however long the name.
    static std::string boundedDeviceName(std::string_view name);

    bool operator==(const Hello&) const = default;
};

// The host's identity record, built once at start and sent to every Viewer it greets.
struct HelloAck {
    static constexpr MessageType type = MessageType::helloAck;

    std::uint16_t protocolVersion = 0;
    Uuid hostID;
    std::string hostName;

    bool operator==(const HelloAck&) const = default;
};

struct ErrorMessage {
    // A numbered reason. Any number travels; these are the ones the protocol names.
    struct Code {
        static const Code unsupportedVersion;
        static const Code malformedMessage;
        static const Code displayUnavailable;
        static const Code captureFailed;
        static const Code replaced;
        static const Code inputNotAllowed;
        static const Code notPaired;
        static const Code pairingFailed;
        static const Code sharingStopped;
        static const Code endedAtMac;
        static const Code transferFailed;

        std::uint16_t rawValue = 0;

        bool operator==(const Code&) const = default;
    };
    static constexpr MessageType type = MessageType::error;

    Code code;
    // A sentence for the Viewer's user.
    std::string detail;
    // Filled only with `unsupportedVersion`.
    std::optional<VersionRange> supportedVersions;

    bool operator==(const ErrorMessage&) const = default;
};

inline constexpr ErrorMessage::Code ErrorMessage::Code::unsupportedVersion{1};
inline constexpr ErrorMessage::Code ErrorMessage::Code::malformedMessage{2};
inline constexpr ErrorMessage::Code ErrorMessage::Code::displayUnavailable{3};
inline constexpr ErrorMessage::Code ErrorMessage::Code::captureFailed{4};
inline constexpr ErrorMessage::Code ErrorMessage::Code::replaced{5};
inline constexpr ErrorMessage::Code ErrorMessage::Code::inputNotAllowed{6};
inline constexpr ErrorMessage::Code ErrorMessage::Code::notPaired{7};
inline constexpr ErrorMessage::Code ErrorMessage::Code::pairingFailed{8};
inline constexpr ErrorMessage::Code ErrorMessage::Code::sharingStopped{9};
inline constexpr ErrorMessage::Code ErrorMessage::Code::endedAtMac{10};
inline constexpr ErrorMessage::Code ErrorMessage::Code::transferFailed{11};

struct DisplayInfo {
    // The display's rectangle in global points.
    struct Frame {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;

        bool operator==(const Frame&) const = default;
    };

    std::uint32_t id = 0;
    std::string name;
    Frame frame;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    bool isMain = false;
    std::optional<Uuid> uuid;

    // Maps a normalized point onto this display (the point's display id is not read). The result
    // always lies on one of the display's pixels: values are clamped to 0...1, NaN to 0.
    Point globalPosition(const DisplayPoint& point) const;
    // The normalized point of a global point on this display; absent outside its half-open frame.
    std::optional<DisplayPoint> displayPoint(Point global) const;

    bool operator==(const DisplayInfo&) const = default;
};

struct CursorImage {
    static constexpr MessageType type = MessageType::cursorImage;

    std::uint32_t id = 0;
    double width = 0;
    double height = 0;
    double hotspotX = 0;
    double hotspotY = 0;
    Bytes png;
    bool isText = false;

    bool operator==(const CursorImage&) const = default;
};

struct StreamConfiguration {
    // Any byte travels unchanged; these are the ones the host uses.
    struct Codec {
        static const Codec h264;
        static const Codec hevc;

        std::uint8_t rawValue = 0;

        bool operator==(const Codec&) const = default;
    };
    static constexpr MessageType type = MessageType::streamConfiguration;

    std::uint32_t displayID = 0;
    StreamKind kind = StreamKind::primary;
    Codec codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // In the order the decoder needs them.
    std::vector<Bytes> parameterSets;

    bool operator==(const StreamConfiguration&) const = default;
};

inline constexpr StreamConfiguration::Codec StreamConfiguration::Codec::h264{1};
inline constexpr StreamConfiguration::Codec StreamConfiguration::Codec::hevc{2};

struct VideoFrame {
    static constexpr MessageType type = MessageType::videoFrame;

    std::uint32_t displayID = 0;
    StreamKind kind = StreamKind::primary;
    std::uint64_t sequence = 0;
    std::uint64_t captureTime = 0;
    bool isKeyframe = false;
    // One access unit: NAL units, each behind a 4-byte big-endian length.
    Bytes data;

    bool operator==(const VideoFrame&) const = default;
};

struct StreamReport {
    static constexpr MessageType type = MessageType::streamReport;

    std::uint16_t framesSent = 0;
    std::uint16_t droppedForNetwork = 0;
    std::uint16_t droppedWhileEncoding = 0;
    std::uint32_t bitRate = 0;

    bool operator==(const StreamReport&) const = default;
};

struct AudioConfiguration {
    // Any byte travels unchanged.
    struct Codec {
        static const Codec opus;

        std::uint8_t rawValue = 0;

        bool operator==(const Codec&) const = default;
    };
    static constexpr MessageType type = MessageType::audioConfiguration;

    Codec codec;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    std::uint32_t framesPerPacket = 0;
    Bytes cookie;

    bool operator==(const AudioConfiguration&) const = default;
};

inline constexpr AudioConfiguration::Codec AudioConfiguration::Codec::opus{1};

struct AudioFrame {
    static constexpr MessageType type = MessageType::audioFrame;

    std::uint64_t sequence = 0;
    std::uint64_t captureTime = 0;
    Bytes data;

    bool operator==(const AudioFrame&) const = default;
};

struct Ping {
    static constexpr MessageType type = MessageType::ping;

    std::uint32_t id = 0;
    std::uint64_t sentAt = 0;

    bool operator==(const Ping&) const = default;
};

struct Pong {
    static constexpr MessageType type = MessageType::pong;

    std::uint32_t id = 0;
    std::uint64_t pingSentAt = 0;
    std::uint64_t receivedAt = 0;
    std::uint64_t sentAt = 0;

    bool operator==(const Pong&) const = default;
};

struct FileOffer {
    struct Item {
        std::string name;
        std::uint64_t size = 0;

        bool operator==(const Item&) const = default;
    };
    static constexpr MessageType type = MessageType::fileOffer;
    static constexpr std::size_t mostItems = 1000;
    // Marks the transfer IDs that the Viewer assigns; the host's own run from 1 to 0x7FFFFFFF.
    static constexpr std::uint32_t viewerBit = 0x8000'0000;

    std::uint32_t transferID = 0;
    std::vector<Item> items;

    // The sum of the items' sizes, held at the largest 64-bit value rather than wrapping, so an
    // offer whose sizes overflow can never look small.
    std::uint64_t totalSize() const;
    // A name from the peer made safe to create in a folder: no separators, line breaks, control
    // characters or bidirectional formatting, not hidden, never ".", ".." or empty, at most 200
    // UTF-8 bytes, characters never split. Of a name longer than 1 KiB only the first 960 and the
    // last 64 bytes are read, so the work is bounded whatever the peer sends.
    static std::string safeName(std::string_view name);

    bool operator==(const FileOffer&) const = default;
};

struct FileChunk {
    static constexpr MessageType type = MessageType::fileChunk;
    // The most bytes one chunk may carry.
    static constexpr std::size_t size = 65'536;

    std::uint32_t transferID = 0;
    // Position of the item in the offer's list.
    std::uint16_t index = 0;
    // Byte position in that item.
    std::uint64_t offset = 0;
    Bytes data;

    bool operator==(const FileChunk&) const = default;
};

struct ClipboardContent {
    static constexpr MessageType type = MessageType::clipboard;
    // The most bytes of text plus RTF one clipboard message may carry.
    static constexpr std::size_t mostBytes = 262'144;

    std::string text;
    std::optional<Bytes> rtf;
    // The receiver should paste after it has written its clipboard.
    bool pastes = false;

    // Content within the size limit, or nothing: RTF is dropped before the text is.
    static std::optional<ClipboardContent> fitting(std::string text, std::optional<Bytes> rtf, bool pastes);
    bool fits() const;

    bool operator==(const ClipboardContent&) const = default;
};

// How to wake the host on its LAN through one of its interfaces.
struct WakeTarget {
    // 6 bytes.
    Bytes hardwareAddress;
    // IPv4 address as dotted text.
    std::string address;
    std::optional<std::string> broadcast;

    // The JSON object the Viewer keeps: "hardwareAddress" (base64), "address", and "broadcast"
    // (left out when absent).
    std::string json() const;
    // Absent when the text is not such an object.
    static std::optional<WakeTarget> fromJson(std::string_view text);

    bool operator==(const WakeTarget&) const = default;
};

// ---- Messages whose payload is not a record of its own ---------------------------------------
// Cases of the same shape share a template but stay distinct types through their tag.

template <MessageType Type>
struct EnabledMessage {
    static constexpr MessageType type = Type;
    bool enabled = false;
    bool operator==(const EnabledMessage&) const = default;
};

template <MessageType Type>
struct DisplayIdMessage {
    static constexpr MessageType type = Type;
    std::uint32_t displayID = 0;
    bool operator==(const DisplayIdMessage&) const = default;
};

template <MessageType Type>
struct TransferIdMessage {
    static constexpr MessageType type = Type;
    std::uint32_t transferID = 0;
    bool operator==(const TransferIdMessage&) const = default;
};

template <MessageType Type>
struct PointMessage {
    static constexpr MessageType type = Type;
    DisplayPoint point;
    bool operator==(const PointMessage&) const = default;
};

template <MessageType Type>
struct ButtonMessage {
    static constexpr MessageType type = Type;
    DisplayPoint point;
    MouseButton button = MouseButton::left;
    bool operator==(const ButtonMessage&) const = default;
};

template <MessageType Type>
struct KeyMessage {
    static constexpr MessageType type = Type;
    KeyCode key;
    KeyModifiers modifiers;
    bool operator==(const KeyMessage&) const = default;
};

struct PairRequest {
    static constexpr MessageType type = MessageType::pairRequest;
    Bytes proof;
    bool operator==(const PairRequest&) const = default;
};

struct PairResult {
    static constexpr MessageType type = MessageType::pairResult;
    bool accepted = false;
    Bytes proof;
    bool operator==(const PairResult&) const = default;
};

struct Goodbye {
    static constexpr MessageType type = MessageType::goodbye;
    bool operator==(const Goodbye&) const = default;
};

struct DisplayList {
    static constexpr MessageType type = MessageType::displayList;
    std::vector<DisplayInfo> displays;
    bool operator==(const DisplayList&) const = default;
};

struct Quality {
    static constexpr MessageType type = MessageType::quality;
    QualityMode mode = QualityMode::automatic;
    bool operator==(const Quality&) const = default;
};

struct WakeInfo {
    static constexpr MessageType type = MessageType::wakeInfo;
    std::vector<WakeTarget> targets;
    bool operator==(const WakeInfo&) const = default;
};

struct FrameAck {
    static constexpr MessageType type = MessageType::frameAck;
    std::uint64_t sequence = 0;
    bool operator==(const FrameAck&) const = default;
};

struct FrameRate {
    static constexpr MessageType type = MessageType::frameRate;
    std::uint16_t maximum = 0;
    bool operator==(const FrameRate&) const = default;
};

struct TextInput {
    static constexpr MessageType type = MessageType::textInput;
    std::string text;
    bool operator==(const TextInput&) const = default;
};

using SelectDisplay = DisplayIdMessage<MessageType::selectDisplay>;
using RequestKeyframe = DisplayIdMessage<MessageType::requestKeyframe>;
using Thumbnails = EnabledMessage<MessageType::thumbnails>;
using Audio = EnabledMessage<MessageType::audio>;
using LockWhenDone = EnabledMessage<MessageType::lockWhenDone>;
using Privacy = EnabledMessage<MessageType::privacy>;
using FullColor = EnabledMessage<MessageType::fullColor>;
using MuteMac = EnabledMessage<MessageType::muteMac>;
using CursorPosition = PointMessage<MessageType::cursorPosition>;
using MouseMove = PointMessage<MessageType::mouseMove>;
using MouseDown = ButtonMessage<MessageType::mouseDown>;
using MouseUp = ButtonMessage<MessageType::mouseUp>;
using FileAccept = TransferIdMessage<MessageType::fileAccept>;
using FileCancel = TransferIdMessage<MessageType::fileCancel>;
using FileReceived = TransferIdMessage<MessageType::fileReceived>;
using KeyDown = KeyMessage<MessageType::keyDown>;
using KeyUp = KeyMessage<MessageType::keyUp>;
using Shortcut = KeyMessage<MessageType::shortcut>;

// One protocol message: one alternative per message type, in raw-value order.
using Message =
    std::variant<Hello, HelloAck, ErrorMessage, PairRequest, PairResult, Goodbye, DisplayList, SelectDisplay,
                 Thumbnails, CursorImage, CursorPosition, Quality, Audio, ClipboardContent, WakeInfo, LockWhenDone,
                 StreamConfiguration, VideoFrame, RequestKeyframe, FrameAck, AudioConfiguration, AudioFrame,
                 StreamReport, Privacy, FullColor, MuteMac, Ping, Pong, FileOffer, FileAccept, FileChunk, FileCancel,
                 FileReceived, FrameRate, MouseMove, MouseDown, MouseUp, Scroll, KeyDown, KeyUp, TextInput, Shortcut>;

MessageType messageType(const Message& message);

}  // namespace amberglade

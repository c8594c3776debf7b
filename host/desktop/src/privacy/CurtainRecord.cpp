#include "privacy/CurtainRecord.h"

#include "amberglade/core/Log.h"
#include "privacy/RestoreRecords.h"
#include "privacy/ServerGrab.h"

#include <cstddef>

namespace amberglade::desktop {
namespace {

constexpr std::uint8_t recordVersion = 1;

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

class RecordReader {
public:
    explicit RecordReader(ByteView bytes) : bytes_(bytes) {}

    std::optional<std::uint16_t> take16() {
        if (bytes_.size() - offset_ < 2) return std::nullopt;
        auto value = static_cast<std::uint16_t>(bytes_[offset_] | (bytes_[offset_ + 1] << 8));
        offset_ += 2;
        return value;
    }
    std::optional<std::uint32_t> take32() {
        auto low = take16();
        auto high = low ? take16() : std::nullopt;
        if (!high) return std::nullopt;
        return static_cast<std::uint32_t>(*low) | (static_cast<std::uint32_t>(*high) << 16);
    }
    std::optional<std::uint8_t> take8() {
        if (offset_ == bytes_.size()) return std::nullopt;
        return bytes_[offset_++];
    }
    std::optional<std::vector<std::uint16_t>> takeCurve(std::size_t size) {
        if ((bytes_.size() - offset_) / 2 < size) return std::nullopt;
        std::vector<std::uint16_t> curve(size);
        for (auto& value : curve) value = *take16();
        return curve;
    }
    bool atEnd() const { return offset_ == bytes_.size(); }

private:
    ByteView bytes_;
    std::size_t offset_ = 0;
};

}  // namespace

Bytes encodeCurtainRecord(const SavedRamps& saved) {
    Bytes out;
    out.push_back(recordVersion);
    put32(out, static_cast<std::uint32_t>(saved.size()));
    for (const auto& [crtc, ramps] : saved) {
        put32(out, crtc);
        put16(out, static_cast<std::uint16_t>(ramps.red.size()));
        for (const auto* curve : {&ramps.red, &ramps.green, &ramps.blue})
            for (std::uint16_t value : *curve) put16(out, value);
    }
    return out;
}

std::optional<SavedRamps> decodeCurtainRecord(ByteView bytes) {
    RecordReader reader(bytes);
    auto version = reader.take8();
    auto count = reader.take32();
    if (version != recordVersion || !count) return std::nullopt;
    SavedRamps saved;
    for (std::uint32_t index = 0; index < *count; ++index) {
        auto crtc = reader.take32();
        auto size = crtc ? reader.take16() : std::nullopt;
        if (!size || *size == 0) return std::nullopt;
        auto red = reader.takeCurve(*size);
        auto green = red ? reader.takeCurve(*size) : std::nullopt;
        auto blue = green ? reader.takeCurve(*size) : std::nullopt;
        if (!blue) return std::nullopt;
        saved[*crtc] = GammaRamps{std::move(*red), std::move(*green), std::move(*blue)};
    }
    if (!reader.atEnd()) return std::nullopt;
    return saved;
}

bool restoreCurtainRecord(xcb_connection_t* connection) {
    std::optional<SavedRamps> saved;
    {
        ServerGrab grab(connection);
        std::optional<Bytes> record = readRecord(connection, curtainRecordName);
        if (!record) return false;
        saved = decodeCurtainRecord(*record);
        deleteRecord(connection, curtainRecordName);
    }
    if (!saved) {
        Log::security().error("A record of ramps to put back was unreadable; the screens may stay black");
        return true;
    }
    if (!negotiateRandr(connection)) {
        Log::security().error("The X server no longer offers RandR; the screens may stay black");
        return true;
    }
    for (const auto& [crtc, ramps] : *saved) {
        // A CRTC the server no longer has cannot be black either.
        writeGamma(connection, crtc, ramps);
    }
    return true;
}

}  // namespace amberglade::desktop

#pragma once

#include "amberglade/audio/AudioPacketEncoder.h"
#include "amberglade/audio/AudioWire.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace amberglade::testing {

// What a fake packet encoder saw: the blocks it was given and, per call, whether input came.
struct PacketEncoderLog {
    std::vector<std::vector<float>> leftBlocks;
    std::vector<std::vector<float>> rightBlocks;
    std::vector<bool> inputOnCall;
};

// Gives `packetsPerBlock` packets for each block, one per call, each reading {block, packet};
// then answers with no packet. For the blocks in `failingBlocks` it answers with the error
// status (and bytes, which must be ignored) at once.
class FakePacketEncoder final : public AudioPacketEncoder {
public:
    FakePacketEncoder(std::shared_ptr<PacketEncoderLog> log, int packetsPerBlock, Bytes cookie = {},
                      std::set<std::size_t> failingBlocks = {})
        : log_(std::move(log)),
          packetsPerBlock_(packetsPerBlock),
          cookie_(std::move(cookie)),
          failingBlocks_(std::move(failingBlocks)) {}

    ConverterStatus encode(OneShotInput& input, Bytes& packet) override {
        packet.clear();
        const PcmBuffer* block = input.take();
        log_->inputOnCall.push_back(block != nullptr);
        if (block != nullptr) {
            const std::uint32_t frames = block->frameLength();
            log_->leftBlocks.emplace_back(block->floatChannelData(0), block->floatChannelData(0) + frames);
            log_->rightBlocks.emplace_back(block->floatChannelData(1), block->floatChannelData(1) + frames);
            given_ = 0;
        }
        const std::size_t blockIndex = log_->leftBlocks.size() - 1;
        if (failingBlocks_.contains(blockIndex)) {
            packet = {0xEE};
            return ConverterStatus::error;
        }
        if (given_ == packetsPerBlock_) return ConverterStatus::inputRanDry;
        ++given_;
        packet = {static_cast<std::uint8_t>(blockIndex), static_cast<std::uint8_t>(given_)};
        return ConverterStatus::haveData;
    }

    Bytes magicCookie() const override { return cookie_; }

private:
    std::shared_ptr<PacketEncoderLog> log_;
    int packetsPerBlock_;
    Bytes cookie_;
    std::set<std::size_t> failingBlocks_;
    int given_ = 0;
};

}  // namespace amberglade::testing

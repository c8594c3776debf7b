/*
 * Pins down who owns the bytes in the media buffers and how bad input is reported. The sample
 * tests fill a SampleBuffer by hand or through H264::sampleBuffer, then read it back with
 * accessUnit or isKeyframe. Several change the source memory in between, so a buffer that still
 * pointed at it would show. The block tests compare returned statuses, while the pixel tests
 * expect constructor failures as std::invalid_argument.
 */
#include "amberglade/video/H264.h"
#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/VideoStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace amberglade {
namespace {

std::shared_ptr<const FormatDescription> h264Format() {
    // The low five bits of each first byte are the H.264 NAL unit type: 0x67 gives 7, a sequence
    // parameter set, and 0x68 gives 8, a picture parameter set.
    return H264::formatDescription({{0x67, 0x42, 0x00, 0x1e}, {0x68, 0xce, 0x38, 0x80}});
}

// Takes an optional so that a sample with no attachment array and one with an empty array stay
// separate cases.
SampleBuffer withAttachments(std::optional<std::vector<SampleAttachments>> attachments) {
    SampleBuffer sample;
    sample.sampleAttachments = std::move(attachments);
    return sample;
}

TEST(SampleBufferTest, AccessUnitIsACopyOfTheDataBlock) {
    Bytes encoderMemory = {0, 0, 0, 2, 0x65, 0x88};
    SampleBuffer sample;
    // The block only borrows encoderMemory, so the vector has to outlive the sample and must not
    // reallocate.
    sample.dataBuffer = BlockBuffer::referencing(encoderMemory);
    const Bytes copy = H264::accessUnit(sample);
    encoderMemory[5] = 0;  // the encoder reuses its memory after the output
    EXPECT_EQ(copy, (Bytes{0, 0, 0, 2, 0x65, 0x88}));
}

TEST(SampleBufferTest, AccessUnitWithoutDataBlockThrowsItsStatus) {
    try {
        H264::accessUnit(SampleBuffer{});
        // Reached only when accessUnit returns normally; without it a missing exception would let
        // the test pass.
        FAIL() << "nothing thrown";
    } catch (const H264Error& error) {
        EXPECT_EQ(error, H264Error::status(-12735));
    }
}

TEST(SampleBufferTest, KeyframeUnlessTheFirstAttachmentSaysNotSync) {
    using Attachments = std::vector<SampleAttachments>;
    const std::string notSync(SampleAttachmentKey::notSync);
    struct Case {
        const char* name;
        std::optional<Attachments> attachments;
        bool keyframe;
    };
    // A frame counts as a keyframe unless the first dictionary holds the key with a boolean true.
    // An integer 1 is not taken as true, and a key in the second dictionary changes nothing.
    const Case cases[] = {
        {"no attachments", std::nullopt, true},
        {"empty array", Attachments{}, true},
        {"no not-sync key", Attachments{{{"DependsOnOthers", true}}}, true},
        {"not-sync false", Attachments{{{notSync, false}}}, true},
        {"not-sync not a boolean", Attachments{{{notSync, std::int64_t{1}}}}, true},
        {"not-sync true", Attachments{{{notSync, true}}}, false},
        {"only the first dictionary counts", Attachments{{}, {{notSync, true}}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(H264::isKeyframe(withAttachments(c.attachments)), c.keyframe) << c.name;
    }
}

TEST(SampleBufferTest, ViewerSampleHoldsItsOwnCopyWithTiming) {
    Bytes frame = {0, 0, 0, 3, 0x41, 0x9a, 0x02};
    const auto format = h264Format();
    // The odd 123 ns at the end would be lost if the time were rounded to a coarser unit such as
    // microseconds.
    const MediaTime time = MediaTime::nanoseconds(5'000'000'123);
    const SampleBuffer sample = H264::sampleBuffer(frame, format, time);
    frame[6] = 0xff;

    EXPECT_EQ(H264::accessUnit(sample), (Bytes{0, 0, 0, 3, 0x41, 0x9a, 0x02}));
    EXPECT_EQ(sample.formatDescription, format);
    EXPECT_EQ(sample.timing.presentationTime, time);
    // The sample is given a presentation time alone; the other two times must stay marked invalid
    // rather than read as zero.
    EXPECT_FALSE(sample.timing.duration.isValid());
    EXPECT_FALSE(sample.timing.decodeTime.isValid());
}

TEST(SampleBufferTest, ViewerSampleFromNoDataThrowsTheZeroLengthStatus) {
    try {
        H264::sampleBuffer({}, h264Format(), MediaTime::nanoseconds(1));
        FAIL() << "nothing thrown";
    } catch (const H264Error& error) {
        EXPECT_EQ(error, H264Error::status(VideoStatus::badLength));
    }
}

TEST(BlockBufferTest, RangesOutsideTheBlockFail) {
    std::optional<BlockBuffer> block;
    ASSERT_EQ(BlockBuffer::createWithMemoryBlock(4, block), VideoStatus::ok);
    // Offset 2 plus 2 bytes ends exactly at the block's 4, which is allowed; offset 3 ends at 5
    // and is refused.
    EXPECT_EQ(block->replaceDataBytes(Bytes{1, 2}, 2), VideoStatus::ok);
    EXPECT_EQ(block->replaceDataBytes(Bytes{1, 2}, 3), VideoStatus::badLength);
    std::uint8_t out[4] = {};
    EXPECT_EQ(block->copyDataBytes(1, 4, out), VideoStatus::badLength);
    // The largest offset plus 2 wraps round to 1, so a range check that simply added the two would
    // let this through.
    EXPECT_EQ(block->copyDataBytes(static_cast<std::size_t>(-1), 2, out), VideoStatus::badLength);
    ASSERT_EQ(block->copyDataBytes(0, 4, out), VideoStatus::ok);
    // Bytes 0 and 1 were never written and read as zero. Byte 3 is still 2, so the refused write
    // at offset 3 stored nothing before failing.
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 1, 2}));
}

TEST(BlockBufferTest, BorrowedMemoryIsReadOnly) {
    const Bytes memory = {1, 2, 3};
    BlockBuffer block = BlockBuffer::referencing(memory);
    EXPECT_EQ(block.replaceDataBytes(Bytes{9}, 0), VideoStatus::readOnlyBlock);
    EXPECT_EQ(memory, (Bytes{1, 2, 3}));
}

TEST(PixelBufferTest, CopiesShareThePixelsUntilTheLastIsGone) {
    // Declared before the owners of the pixels because the deleter writes to it when the last of
    // them goes, at the end of the test.
    bool released = false;
    std::shared_ptr<std::uint8_t> pixels(new std::uint8_t[4 * 2 * 16](), [&](std::uint8_t* p) {
        released = true;
        delete[] p;
    });
    // Moving the pointer in leaves the buffers as sole owners, and the optional lets the first be
    // destroyed while its copy lives on.
    std::optional<PixelBuffer> frame(PixelBuffer(4, 2, 16, std::move(pixels)));
    const PixelBuffer copy = *frame;
    // With 16 bytes to a row, index 16 is the first byte of the second row.
    frame->mutableBytes()[16] = 7;
    EXPECT_EQ(copy.bytes()[16], 7);
    frame.reset();
    EXPECT_FALSE(released);
}

TEST(PixelBufferTest, RefusesSizesThatDoNotFitItsRows) {
    // 64 bytes are more than the 32 that two 16-byte rows need, so each refusal comes from the one
    // argument that is wrong.
    auto memory = [] {
        return std::shared_ptr<std::uint8_t>(new std::uint8_t[64](), std::default_delete<std::uint8_t[]>());
    };
    EXPECT_THROW(PixelBuffer(0, 2, 16, memory()), std::invalid_argument);
    EXPECT_THROW(PixelBuffer(4, -1, 16, memory()), std::invalid_argument);
    EXPECT_THROW(PixelBuffer(5, 2, 16, memory()), std::invalid_argument) << "20 bytes of pixels in 16-byte rows";
    EXPECT_THROW(PixelBuffer(4, 2, 16, nullptr), std::invalid_argument);
}

TEST(PixelBufferTest, AllocatedRowsAreAlignedAndZeroed) {
    // 17 pixels take 68 bytes, just over 64, so an aligned row has to be at least 128 bytes long.
    const PixelBuffer frame = PixelBuffer::allocate(17, 3);
    EXPECT_EQ(frame.bytesPerRow() % 64, 0u);
    EXPECT_GE(frame.bytesPerRow(), 17u * 4);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame.bytes()) % 64, 0u);
    // Runs over whole rows, padding included, not just the visible pixels.
    for (std::size_t i = 0; i < frame.bytesPerRow() * 3; ++i) {
        ASSERT_EQ(frame.bytes()[i], 0) << i;
    }
}

}  // namespace
}  // namespace amberglade

/*
 * Turns what an encoder emits into pictures that can be measured. A length-prefixed access unit is
 * either split into its NAL units for inspection or rewritten as Annex B for FFmpeg, whose frames
 * become BGRA pictures that psnr can compare with the source. decode and flush both end in
 * receive, which drains what the codec has ready through one reused AVFrame. flush ends the
 * stream, so it comes after the last decode. Once the decoder is open, bad input is counted in
 * errors_ instead of thrown.
 */
#include "ReferenceDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <stdexcept>

namespace amberglade::testing {

// HEVC keeps the type in the six bits below the top one, H.264 in the low five: 0x26 gives 19 as
// HEVC, 0x65 gives 5 as H.264. The first byte is read unchecked, so the NAL unit must not be
// empty.
int nalType(ByteView nal, bool hevc) { return hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f; }

std::optional<std::vector<NalHeader>> splitAccessUnit(ByteView unit, bool hevc) {
    std::vector<NalHeader> nals;
    std::size_t offset = 0;
    while (offset < unit.size()) {
        // One to three bytes left over cannot hold a length, so the whole sample is refused. An
        // empty sample never gets here and yields an empty list, not nullopt.
        if (unit.size() - offset < 4) {
            return std::nullopt;
        }
        const std::size_t length = std::size_t{unit[offset]} << 24 | std::size_t{unit[offset + 1]} << 16 |
                                   std::size_t{unit[offset + 2]} << 8 | unit[offset + 3];
        offset += 4;
        // Comparing with the bytes that remain keeps offset + length from being formed before it
        // is known to fit. Refusing zero also guarantees nalType a byte to read.
        if (length == 0 || length > unit.size() - offset) {
            return std::nullopt;
        }
        const ByteView body = unit.subspan(offset, length);
        nals.push_back({nalType(body, hevc), body});
        offset += length;
    }
    return nals;
}

Bytes annexB(const std::vector<Bytes>& parameterSets, ByteView accessUnit) {
    static const Bytes startCode = {0, 0, 0, 1};
    Bytes stream;
    for (const Bytes& set : parameterSets) {
        stream.insert(stream.end(), startCode.begin(), startCode.end());
        stream.insert(stream.end(), set.begin(), set.end());
    }
    // A length and a start code both take four bytes, so this part keeps its size: 00 00 00 02 AA
    // BB becomes 00 00 00 01 AA BB.
    std::size_t offset = 0;
    while (offset + 4 <= accessUnit.size()) {
        const std::size_t length = std::size_t{accessUnit[offset]} << 24 | std::size_t{accessUnit[offset + 1]} << 16 |
                                   std::size_t{accessUnit[offset + 2]} << 8 | accessUnit[offset + 3];
        offset += 4;
        stream.insert(stream.end(), startCode.begin(), startCode.end());
        stream.insert(stream.end(), accessUnit.begin() + offset, accessUnit.begin() + offset + length);
        offset += length;
    }
    return stream;
}

ReferenceDecoder::ReferenceDecoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) {
        throw std::runtime_error("FFmpeg has no decoder for the codec");
    }
    context_ = avcodec_alloc_context3(codec);
    // Frame threading would hold pictures back until later packets arrive; with one thread and the
    // low-delay flag a picture can come out with its own packet.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        throw std::runtime_error("FFmpeg's decoder did not open");
    }
    frame_ = av_frame_alloc();
}

ReferenceDecoder::~ReferenceDecoder() {
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

std::vector<DecodedPicture> ReferenceDecoder::decode(const Bytes& unit) {
    AVPacket* packet = av_packet_alloc();
    // av_new_packet also allocates the zeroed padding that FFmpeg's bitstream readers need past
    // the end, which the caller's bytes may lack.
    av_new_packet(packet, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), packet->data);
    if (avcodec_send_packet(context_, packet) < 0) {
        ++errors_;
    }
    av_packet_free(&packet);
    return receive();
}

std::vector<DecodedPicture> ReferenceDecoder::flush() {
    // A null packet starts draining. The codec then refuses further packets, so a later decode
    // would only raise errors_.
    avcodec_send_packet(context_, nullptr);
    return receive();
}

std::vector<DecodedPicture> ReferenceDecoder::receive() {
    std::vector<DecodedPicture> pictures;
    // Any nonzero result ends the loop, including the ordinary ones for "needs more input" and
    // "fully drained".
    while (avcodec_receive_frame(context_, frame_) == 0) {
        // A damaged picture is counted but still returned.
        if (frame_->decode_error_flags != 0) {
            ++errors_;
        }
        const auto format = static_cast<AVPixelFormat>(frame_->format);
        const bool fullRange = frame_->color_range == AVCOL_RANGE_JPEG;
        PixelBuffer bgra = PixelBuffer::allocate(frame_->width, frame_->height);
        SwsContext* sws =
            sws_getContext(frame_->width, frame_->height, format, frame_->width, frame_->height, AV_PIX_FMT_BGRA,
                           SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
        const int matrix = frame_->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
        // The source range follows the stream while the BGRA side is full range. Brightness 0 and
        // 1 << 16 for contrast and saturation, which is 1.0 in 16.16 fixed point, leave the
        // picture unadjusted.
        sws_setColorspaceDetails(sws, sws_getCoefficients(matrix), fullRange ? 1 : 0, sws_getCoefficients(matrix), 1, 0,
                                 1 << 16, 1 << 16);
        std::uint8_t* target[4] = {bgra.mutableBytes(), nullptr, nullptr, nullptr};
        const int targetStride[4] = {static_cast<int>(bgra.bytesPerRow()), 0, 0, 0};
        sws_scale(sws, frame_->data, frame_->linesize, 0, frame_->height, target, targetStride);
        sws_freeContext(sws);

        // 4:2:0 chroma planes have half the width and height: in a 64x48 frame the middle is luma
        // (32, 24) but chroma (16, 12). Other formats are read at the luma position.
        const bool subsampled = format == AV_PIX_FMT_YUV420P;
        const int cx = frame_->width / 2, cy = frame_->height / 2;
        std::vector<std::uint8_t> centre = {
            frame_->data[0][cy * frame_->linesize[0] + cx],
            frame_->data[1][(subsampled ? cy / 2 : cy) * frame_->linesize[1] + (subsampled ? cx / 2 : cx)],
            frame_->data[2][(subsampled ? cy / 2 : cy) * frame_->linesize[2] + (subsampled ? cx / 2 : cx)],
        };
        const char* name = av_get_pix_fmt_name(format);
        const char* space = av_color_space_name(frame_->colorspace);
        pictures.push_back({frame_->width, frame_->height, name ? name : "?", frame_->key_frame != 0,
                            space ? space : "?", fullRange, std::move(bgra), std::move(centre)});
        av_frame_unref(frame_);
    }
    return pictures;
}

double psnr(const PixelBuffer& a, const PixelBuffer& b) {
    double squares = 0;
    std::size_t samples = 0;
    for (int y = 0; y < a.height(); ++y) {
        const std::uint8_t* rowA = a.bytes() + static_cast<std::size_t>(y) * a.bytesPerRow();
        const std::uint8_t* rowB = b.bytes() + static_cast<std::size_t>(y) * b.bytesPerRow();
        for (int x = 0; x < a.width(); ++x) {
            // Only the three colour bytes count; alpha is left out. Each picture is walked by its
            // own stride, since the two may pad rows differently.
            for (int c = 0; c < 3; ++c) {
                const double d = double(rowA[x * 4 + c]) - double(rowB[x * 4 + c]);
                squares += d * d;
                ++samples;
            }
        }
    }
    // Without any difference the ratio would divide by zero, so 100 stands for identical. If every
    // sample differs by 5, the mean square is 25 and the result is about 34.2 dB.
    if (squares == 0) {
        return 100.0;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (squares / static_cast<double>(samples)));
}

}  // namespace amberglade::testing

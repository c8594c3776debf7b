/*
 * Scales a BGRX picture into a BGRA target in two libswscale passes, going through planar RGB that
 * the scaler keeps in its own buffer. `scale` has `prepare` build or reuse both contexts and size
 * the planes, then wraps source, planes and target as frames that own no memory. The first pass
 * does the resizing, the second only repacks at the same size. Contexts and planes are shared by
 * successive calls, so calls on one scaler must not overlap.
 */
#include "capture/FrameScaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <thread>

namespace amberglade::desktop {
namespace {

// Beyond four threads the work waits on memory more than on arithmetic.
constexpr unsigned mostThreads = 4;
constexpr std::size_t rowAlignment = 64;

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// An AVFrame over memory that stays ours, so that libswscale writes into it rather than allocating.
// Planes lie `planeBytes` apart.
Frame borrowed(const std::uint8_t* bytes, StreamSize size, std::size_t bytesPerRow, AVPixelFormat format,
               int planes = 1) {
    Frame frame(av_frame_alloc());
    if (!frame) return nullptr;
    auto* data = const_cast<std::uint8_t*>(bytes);
    const std::size_t planeBytes = bytesPerRow * static_cast<std::size_t>(size.height);
    // The free callback does nothing, so dropping the frame leaves the bytes alone; the caller
    // keeps them alive for as long as the frame is used.
    frame->buf[0] = av_buffer_create(
        data, planeBytes * static_cast<std::size_t>(planes), [](void*, std::uint8_t*) {}, nullptr, 0);
    if (frame->buf[0] == nullptr) return nullptr;
    for (int plane = 0; plane < planes; ++plane) {
        // With rows of 1920 bytes and 1080 rows, three planes start at 0, 2,073,600 and 4,147,200.
        frame->data[plane] = data + planeBytes * static_cast<std::size_t>(plane);
        frame->linesize[plane] = static_cast<int>(bytesPerRow);
    }
    frame->width = size.width;
    frame->height = size.height;
    frame->format = format;
    return frame;
}

SwsContext* makeContext(StreamSize from, AVPixelFormat fromFormat, StreamSize to, AVPixelFormat toFormat, int flags) {
    SwsContext* context = sws_alloc_context();
    if (context == nullptr) return nullptr;
    // `hardware_concurrency` may return 0 when the count is unknown, which the lower bound turns
    // into one thread; eight cores give four.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, mostThreads);
    const bool configured =
        av_opt_set_int(context, "srcw", from.width, 0) >= 0 && av_opt_set_int(context, "srch", from.height, 0) >= 0 &&
        av_opt_set_int(context, "src_format", fromFormat, 0) >= 0 &&
        av_opt_set_int(context, "dstw", to.width, 0) >= 0 && av_opt_set_int(context, "dsth", to.height, 0) >= 0 &&
        av_opt_set_int(context, "dst_format", toFormat, 0) >= 0 &&
        av_opt_set_int(context, "sws_flags", flags, 0) >= 0 && av_opt_set_int(context, "threads", threads, 0) >= 0;
    // The options have to be set before the context is initialised, since that is when libswscale
    // plans its work from them.
    if (!configured || sws_init_context(context, nullptr, nullptr) < 0) {
        sws_freeContext(context);
        return nullptr;
    }
    return context;
}

}  // namespace

FrameScaler::~FrameScaler() { release(); }

// Freeing a null context does nothing, and the pointers are cleared so that a later call or the
// destructor does not free them twice.
void FrameScaler::release() {
    sws_freeContext(scaling_);
    sws_freeContext(packing_);
    scaling_ = nullptr;
    packing_ = nullptr;
}

bool FrameScaler::prepare(StreamSize from, StreamSize to) {
    // Both contexts exist or neither does, so checking one is enough.
    if (scaling_ != nullptr && from == from_ && to == to_) return true;
    release();
    scaling_ = makeContext(from, AV_PIX_FMT_BGR0, to, AV_PIX_FMT_GBRP, SWS_AREA);
    packing_ = makeContext(to, AV_PIX_FMT_GBRP, to, AV_PIX_FMT_BGRA, SWS_POINT);
    if (scaling_ == nullptr || packing_ == nullptr) {
        // With the contexts gone, the next call tries again even for the same sizes.
        release();
        return false;
    }
    // Rounds the row up to a multiple of 64: a width of 1900 gives 1963 / 64 = 30, so 1920 bytes.
    planeStride_ = (static_cast<std::size_t>(to.width) + rowAlignment - 1) / rowAlignment * rowAlignment;
    planes_.resize(planeStride_ * static_cast<std::size_t>(to.height) * 3);
    from_ = from;
    to_ = to;
    return true;
}

bool FrameScaler::scale(const std::uint8_t* source, int width, int height, std::size_t bytesPerRow,
                        const PixelBuffer& target) {
    const StreamSize to{target.width(), target.height()};
    if (!prepare(StreamSize{width, height}, to)) return false;
    const Frame input = borrowed(source, StreamSize{width, height}, bytesPerRow, AV_PIX_FMT_BGR0);
    const Frame planar = borrowed(planes_.data(), to, planeStride_, AV_PIX_FMT_GBRP, 3);
    const Frame output = borrowed(target.bytes(), to, target.bytesPerRow(), AV_PIX_FMT_BGRA);
    // Only the frame API spreads the work over the contexts' threads.
    return input && planar && output && sws_scale_frame(scaling_, planar.get(), input.get()) >= 0 &&
           sws_scale_frame(packing_, output.get(), planar.get()) >= 0;
}

}  // namespace amberglade::desktop

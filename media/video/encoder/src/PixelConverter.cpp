/*
 * Converts a frame by one of two routes, chosen in `convert` by comparing its size with the
 * picture's. Equal sizes go to `convertUnscaled`, which shares the rows out over a `RowBands`
 * pool; other sizes need a libswscale context from `prepare` and then go through its frame API.
 * Both routes write straight into the caller's picture. The pool and the context outlive the call,
 * the context for as long as the size to scale from stays the same.
 */
#include "PixelConverter.h"

#include "RowBands.h"
#include "YuvFromBgra.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <sched.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace amberglade {

namespace {

// The release callback for lent buffers. Given a null callback, libavutil would free the memory
// itself, although it belongs to the pixel buffer or the picture.
void keep(void*, std::uint8_t*) {}

// Lends memory that the caller owns to a frame; libswscale then takes references instead of copies.
bool lend(AVFrame& frame, int plane, std::uint8_t* data, int stride, int rows) {
    frame.data[plane] = data;
    frame.linesize[plane] = stride;
    frame.buf[plane] = av_buffer_create(data, static_cast<std::size_t>(stride) * rows, keep, nullptr, 0);
    return frame.buf[plane] != nullptr;
}

// Freeing a frame also drops its buffer references, which for lent planes ends in `keep` and
// leaves the pixels alone.
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

AVPixelFormat formatOf(ChromaFormat chroma) {
    return chroma == ChromaFormat::yuv420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
}

}  // namespace

int PixelConverter::defaultThreads() {
    // The cores this process may run on, not the machine's: a host pinned to a few cores would
    // otherwise start more slice threads than it has cores for.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : static_cast<int>(std::thread::hardware_concurrency());
    // `hardware_concurrency` may answer 0, which the lower bound turns into 1; 16 allowed cores
    // give 4.
    return std::clamp(cores, 1, mostThreads);
}

PixelConverter::PixelConverter(int width, int height, ChromaFormat chroma, int threads)
    : to_{width, height}, chroma_(chroma), threads_(std::max(threads, 1)) {}

PixelConverter::~PixelConverter() { sws_freeContext(context_); }

bool PixelConverter::prepare(StreamSize from) {
    // `from_` means something only while there is a context: it is set after a successful set-up,
    // and a failed one leaves the context null, so the next call tries again.
    if (context_ != nullptr && from == from_) {
        return true;
    }
    sws_freeContext(context_);
    context_ = sws_alloc_context();
    if (context_ == nullptr) {
        return false;
    }
    // Area averaging keeps thin strokes when a picture shrinks.
    const bool configured =
        av_opt_set_int(context_, "srcw", from.width, 0) >= 0 && av_opt_set_int(context_, "srch", from.height, 0) >= 0 &&
        av_opt_set_int(context_, "src_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
        av_opt_set_int(context_, "dstw", to_.width, 0) >= 0 && av_opt_set_int(context_, "dsth", to_.height, 0) >= 0 &&
        av_opt_set_int(context_, "dst_format", formatOf(chroma_), 0) >= 0 &&
        av_opt_set_int(context_, "sws_flags", SWS_AREA, 0) >= 0 &&
        av_opt_set_int(context_, "threads", threads_, 0) >= 0;
    if (!configured || sws_init_context(context_, nullptr, nullptr) < 0) {
        sws_freeContext(context_);
        // Cleared so that neither the destructor nor the next `prepare` frees it a second time.
        context_ = nullptr;
        return false;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in, limited-range YUV out; brightness, contrast and saturation unchanged (16.16 fixed point).
    sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    from_ = from;
    return true;
}

void PixelConverter::convertUnscaled(const PixelBuffer& frame, PlanarImage& picture) {
    if (!bands_) {
        bands_ = std::make_unique<RowBands>(threads_);
    }
    const BgraSource source{frame.bytes(), frame.bytesPerRow(), frame.width(), frame.height()};
    const int units = rowUnits(to_.height, chroma_);
    const int bands = bands_->bands();
    bands_->run([&](int band) {
        // Each band starts where the one before it ends, so no unit is skipped or done twice even
        // when they don't divide evenly: 10 units in 4 bands give 0–2, 2–5, 5–7 and 7–10. The
        // product is taken in `long long` before dividing.
        const auto first = static_cast<long long>(units) * band / bands;
        const auto last = static_cast<long long>(units) * (band + 1) / bands;
        convertRows(source, picture, static_cast<int>(first), static_cast<int>(last));
    });
}

bool PixelConverter::convert(const PixelBuffer& frame, PlanarImage& picture) {
    if (picture.width() != to_.width || picture.height() != to_.height || picture.chroma() != chroma_) {
        return false;
    }
    const StreamSize from{frame.width(), frame.height()};
    if (from == to_) {
        convertUnscaled(frame, picture);
        return true;
    }
    if (!prepare(from)) {
        return false;
    }
    std::unique_ptr<AVFrame, FrameDeleter> source(av_frame_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> target(av_frame_alloc());
    if (!source || !target) {
        return false;
    }
    source->format = AV_PIX_FMT_BGRA;
    source->width = from.width;
    source->height = from.height;
    target->format = formatOf(chroma_);
    target->width = to_.width;
    target->height = to_.height;
    // Rounded up like the chroma height in `PlanarImage`, so the lent size matches the plane's
    // memory: 1080 rows give 540.
    const int chromaRows = chroma_ == ChromaFormat::yuv420 ? (to_.height + 1) / 2 : to_.height;
    bool lent = lend(*source, 0, frame.mutableBytes(), static_cast<int>(frame.bytesPerRow()), from.height);
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? to_.height : chromaRows;
        lent = lent && lend(*target, plane, picture.plane(plane), picture.stride(plane), rows);
    }
    // Only the frame API spreads the work over the context's threads.
    return lent && sws_scale_frame(context_, target.get(), source.get()) >= 0;
}

}  // namespace amberglade

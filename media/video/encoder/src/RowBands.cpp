/*
 * Hands a job to waiting threads by raising a generation number under the mutex, then counts them
 * back in through `pending_`.
 */
#include "RowBands.h"

#include <algorithm>

namespace amberglade {

RowBands::RowBands(int bands) : bands_(std::max(bands, 1)) {
    threads_.reserve(static_cast<std::size_t>(bands_ - 1));
    for (int band = 1; band < bands_; ++band) {
        threads_.emplace_back([this, band] { serve(band); });
    }
}

RowBands::~RowBands() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Woken threads test `stopping_` before the generation, so they leave without touching a job.
    started_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void RowBands::run(const std::function<void(int band)>& job) {
    if (bands_ > 1) {
        std::lock_guard lock(mutex_);
        // Only a pointer is kept; it stays valid because `run` waits below until no thread uses
        // the job.
        job_ = &job;
        pending_ = bands_ - 1;
        ++generation_;
    }
    started_.notify_all();
    job(0);
    if (bands_ > 1) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return pending_ == 0; });
        job_ = nullptr;
    }
}

void RowBands::serve(int band) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        started_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) {
            return;
        }
        // Remembering the generation keeps a thread from taking the same job twice.
        seen = generation_;
        const auto* job = job_;
        lock.unlock();
        (*job)(band);
        lock.lock();
        if (--pending_ == 0) {
            finished_.notify_one();
        }
    }
}

}  // namespace amberglade

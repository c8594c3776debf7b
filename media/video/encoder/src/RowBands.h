#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace amberglade {

// A fixed pool that runs one job as `bands` parts at once: the caller's thread takes band 0, threads
// of the pool's own the others, and `run` returns when all are done. The threads start with the pool
// and wait idle between jobs, so a frame costs no thread start. Used by one thread at a time; the
// job must not throw.
class RowBands {
public:
    // `bands` of 1 starts no thread.
    explicit RowBands(int bands);
    ~RowBands();
    RowBands(const RowBands&) = delete;
    RowBands& operator=(const RowBands&) = delete;

    int bands() const { return bands_; }
    // Calls `job(band)` for every band in [0, bands()), each on its own thread.
    void run(const std::function<void(int band)>& job);

private:
    void serve(int band);

    int bands_;
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable finished_;
    const std::function<void(int)>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    int pending_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace amberglade

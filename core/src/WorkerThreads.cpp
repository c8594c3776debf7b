#include "WorkerThreads.h"

#include <utility>

namespace amberglade {

WorkerThreads& WorkerThreads::shared() {
    static auto* threads = new WorkerThreads();
    return *threads;
}

void WorkerThreads::added() {
    const std::lock_guard lock(mutex_);
    ++outstanding_;
}

void WorkerThreads::done(std::size_t count) {
    {
        const std::lock_guard lock(mutex_);
        outstanding_ -= count;
        if (outstanding_ != 0) return;
    }
    idle_.notify_all();
}

void WorkerThreads::retire(std::thread thread, std::function<bool()> hasEnded) {
    const std::lock_guard lock(mutex_);
    retired_.push_back(Retired{std::move(thread), std::move(hasEnded)});
}

void WorkerThreads::joinEnded() {
    std::list<Retired> ended;
    {
        const std::lock_guard lock(mutex_);
        for (auto entry = retired_.begin(); entry != retired_.end();) {
            const auto next = std::next(entry);
            if (entry->hasEnded()) ended.splice(ended.end(), retired_, entry);
            entry = next;
        }
    }
    for (auto& entry : ended) entry.thread.join();
}

void WorkerThreads::waitForAll() {
    for (;;) {
        std::list<Retired> taken;
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [this] { return outstanding_ == 0; });
            taken.swap(retired_);
        }
        if (taken.empty()) return;
        for (auto& entry : taken) entry.thread.join();
    }
}

}  // namespace amberglade

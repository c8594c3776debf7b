#include "amberglade/core/BlockingWorker.h"

#include "WorkerThreads.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace amberglade {

struct BlockingWorker::State {
    struct Entry {
        std::optional<std::string> key;
        Job job;
    };

    // Runs the jobs until the worker is gone and none is left.
    static void serve(const std::shared_ptr<State>& state);
    // Takes the job waiting under `key` out of the line, if there is one; under `mutex`.
    std::list<Entry> takeWaiting(const std::string& key);

    std::mutex mutex;
    std::condition_variable changed;
    std::list<Entry> waiting;
    std::thread thread;
    bool isRetiring = false;
    // Read without `mutex`: WorkerThreads asks it under its own lock, which `post` takes under `mutex`.
    std::atomic<bool> hasEnded = false;
};

std::list<BlockingWorker::State::Entry> BlockingWorker::State::takeWaiting(const std::string& key) {
    std::list<Entry> taken;
    for (auto entry = waiting.begin(); entry != waiting.end(); ++entry) {
        if (entry->key == key) {
            taken.splice(taken.end(), waiting, entry);
            break;
        }
    }
    return taken;
}

void BlockingWorker::State::serve(const std::shared_ptr<State>& state) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return !state->waiting.empty() || state->isRetiring; });
            if (state->waiting.empty()) {
                state->hasEnded = true;
                return;
            }
            job = std::move(state->waiting.front().job);
            state->waiting.pop_front();
        }
        job();
        // What the job holds goes before it counts as done, so a waiter finds it released.
        job = nullptr;
        WorkerThreads::shared().done();
    }
}

BlockingWorker::BlockingWorker(ThreadStarter startThread)
    : startThread_(startThread ? std::move(startThread)
                               : [](std::function<void()> body) { return std::thread(std::move(body)); }),
      state_(std::make_shared<State>()) {
    WorkerThreads::shared().joinEnded();
}

BlockingWorker::~BlockingWorker() {
    std::thread thread;
    {
        const std::lock_guard lock(state_->mutex);
        state_->isRetiring = true;
        thread = std::move(state_->thread);
    }
    state_->changed.notify_one();
    // Also when the last owner lets go from one of the worker's own jobs, which must not join itself.
    if (thread.joinable()) {
        WorkerThreads::shared().retire(std::move(thread), [state = state_] { return state->hasEnded.load(); });
    }
}

void BlockingWorker::post(Job job) { postEntry(nullptr, std::move(job)); }

void BlockingWorker::post(const std::string& key, Job job) { postEntry(&key, std::move(job)); }

void BlockingWorker::postEntry(const std::string* key, Job job) {
    std::list<State::Entry> replaced;
    {
        const std::lock_guard lock(state_->mutex);
        if (!state_->thread.joinable()) {
            state_->thread = startThread_([state = state_] { State::serve(state); });
        }
        if (key) replaced = state_->takeWaiting(*key);
        WorkerThreads::shared().added();
        state_->waiting.push_back(State::Entry{key ? std::optional<std::string>(*key) : std::nullopt, std::move(job)});
    }
    state_->changed.notify_one();
    if (replaced.empty()) return;
    // Released outside the lock: what a job holds may post again when it goes.
    replaced.clear();
    WorkerThreads::shared().done();
}

bool BlockingWorker::cancel(const std::string& key) {
    std::list<State::Entry> cancelled;
    {
        const std::lock_guard lock(state_->mutex);
        cancelled = state_->takeWaiting(key);
    }
    if (cancelled.empty()) return false;
    cancelled.clear();
    WorkerThreads::shared().done();
    return true;
}

void BlockingWorker::waitForAll() { WorkerThreads::shared().waitForAll(); }

}  // namespace amberglade

#include "amberglade/core/Task.h"

#include <list>
#include <thread>
#include <utility>

namespace amberglade {
namespace {

// Every task thread, so that they can be joined rather than left running past their owners.
class TaskThreads {
public:
    static TaskThreads& shared() {
        static TaskThreads threads;
        return threads;
    }

    ~TaskThreads() { joinAll(); }

    void add(std::shared_ptr<Task> task, std::thread thread) {
        std::list<Entry> finished;
        {
            const std::lock_guard lock(mutex_);
            // Threads of finished tasks are joined here, so the list stays as long as the running ones.
            for (auto entry = entries_.begin(); entry != entries_.end();) {
                const auto next = std::next(entry);
                if (entry->task->isFinished()) finished.splice(finished.end(), entries_, entry);
                entry = next;
            }
            entries_.push_back(Entry{std::move(task), std::move(thread)});
        }
        for (auto& entry : finished) entry.thread.join();
    }

    void joinAll() {
        for (;;) {
            std::list<Entry> taken;
            {
                const std::lock_guard lock(mutex_);
                taken.swap(entries_);
            }
            if (taken.empty()) return;
            for (auto& entry : taken) entry.thread.join();
        }
    }

private:
    struct Entry {
        std::shared_ptr<Task> task;
        std::thread thread;
    };

    std::mutex mutex_;
    std::list<Entry> entries_;
};

}  // namespace

std::shared_ptr<Task> Task::run(std::function<void()> body, std::shared_ptr<Task> previous) {
    auto task = std::make_shared<Task>();
    std::thread thread([task, body = std::move(body), previous = std::move(previous)]() mutable {
        if (previous) {
            previous->wait();
            // Dropped at once, so a long chain of tasks does not keep every earlier one alive.
            previous.reset();
        }
        body();
        body = nullptr;
        task->finish();
    });
    TaskThreads::shared().add(task, std::move(thread));
    return task;
}

void Task::wait() const {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return isFinished_; });
}

bool Task::isFinished() const {
    const std::lock_guard lock(mutex_);
    return isFinished_;
}

void Task::finish() {
    {
        const std::lock_guard lock(mutex_);
        isFinished_ = true;
    }
    finished_.notify_all();
}

void Task::waitForAll() { TaskThreads::shared().joinAll(); }

}  // namespace amberglade

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace amberglade {

// Work that blocks (waiting on captures, encoders or other queues) runs on a worker: one thread of
// its own, so it never holds up a serial queue or the runtime's threads, and one job at a time, in
// the order the jobs were posted, so a series of them never overlaps.
//
// A job posted under a key replaces the job still waiting under that key and goes behind every job
// posted before it. However long a burst of requests for one thing, it leaves at most the job that
// runs and one job with the last request, and the worker never holds more than one thread.
//
// Any thread may post and cancel, a job included. The thread starts with the first job posted.
// Destroying the worker does not wait: the jobs still waiting run on its thread, which then ends and
// is joined by the next worker made or by `waitForAll`.
class BlockingWorker {
public:
    using Job = std::function<void()>;
    // Starts a thread that runs `body`; throws std::system_error when the system has none to give.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // Empty `startThread`: a plain std::thread.
    explicit BlockingWorker(ThreadStarter startThread = {});
    ~BlockingWorker();
    BlockingWorker(const BlockingWorker&) = delete;
    BlockingWorker& operator=(const BlockingWorker&) = delete;

    // Queues `job`, which must not throw, behind every job posted before. Throws std::system_error
    // when the worker has no thread yet and none can be started; the job is then dropped unrun, and
    // a later post tries again.
    void post(Job job);
    // The same, after dropping the job still waiting under `key`.
    void post(const std::string& key, Job job);
    // Drops the job still waiting under `key`; false when none waits (it runs, ran or never came).
    bool cancel(const std::string& key);

    // Blocks until every job posted so far, and every job those posted, has finished or was dropped,
    // and the threads of workers that are gone have ended. For tests, which must not let work run on
    // past what it touches.
    static void waitForAll();

private:
    struct State;

    void postEntry(const std::string* key, Job job);

    const ThreadStarter startThread_;
    const std::shared_ptr<State> state_;
};

}  // namespace amberglade

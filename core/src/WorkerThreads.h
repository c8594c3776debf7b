#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace amberglade {

// What the blocking workers of the process share: the count of their jobs not yet done, so that
// tests can wait for all of them, and the threads of workers that are gone, so that those are
// joined rather than left running past their owners. Any thread may call it.
class WorkerThreads {
public:
    // Never destroyed: worker threads may still count their jobs while static objects go at exit.
    static WorkerThreads& shared();

    void added();
    void done(std::size_t count = 1);

    // Takes the thread of a worker that is gone; `hasEnded` tells when joining it no longer waits.
    // It is asked under this object's lock, which workers take under theirs, so it takes no lock.
    void retire(std::thread thread, std::function<bool()> hasEnded);
    // Joins the retired threads that have ended, so their stacks do not pile up.
    void joinEnded();
    // Blocks until no job is left anywhere, then joins every retired thread.
    void waitForAll();

private:
    struct Retired {
        std::thread thread;
        std::function<bool()> hasEnded;
    };

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t outstanding_ = 0;
    std::list<Retired> retired_;
};

}  // namespace amberglade

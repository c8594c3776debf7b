#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace amberglade::testing {

// A program of the tests (found on PATH, or by its path) as a child whose standard output and error
// the test reads line by line while it runs. It inherits this process's environment. A reader thread
// keeps every line; any thread may wait for one.
class PrintingProcess {
public:
    // `pid()` is -1 when the program could not be started.
    explicit PrintingProcess(const std::vector<std::string>& arguments);
    // Ends the program when it still runs (`stop`).
    ~PrintingProcess();
    PrintingProcess(const PrintingProcess&) = delete;
    PrintingProcess& operator=(const PrintingProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line from index `from` on that contains `text`, once printed; none when the program
    // ended or `timeout` passed first.
    std::optional<std::string> waitForLine(const std::string& text,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                           std::size_t from = 0);
    // The first line that starts with `prefix`, once printed; none as above.
    std::optional<std::string> waitForLineStartingWith(const std::string& prefix,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Every line so far, in order.
    std::vector<std::string> lines() const;
    // The lines so far that contain `text`.
    std::vector<std::string> linesContaining(const std::string& text) const;
    // Everything printed so far, for failure messages.
    std::string output() const;

    // SIGTERM, SIGKILL two seconds later when it has not ended; the wait status, or -1 when it was
    // never started or already stopped.
    int stop();

private:
    void readLines(int fd);
    std::optional<std::string> waitForMatch(const std::function<bool(const std::string&)>& matches,
                                            std::chrono::milliseconds timeout, std::size_t from);

    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable printed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace amberglade::testing

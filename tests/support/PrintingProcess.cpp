#include "PrintingProcess.h"

#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace amberglade::testing {

PrintingProcess::PrintingProcess(const std::vector<std::string>& arguments) {
    int pipe[2];
    if (arguments.empty() || ::pipe2(pipe, O_CLOEXEC) != 0) return;
    auto argv = argumentVector(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (pid_ < 0) {
        ::close(pipe[0]);
        ended_ = true;
        return;
    }
    reader_ = std::thread([this, fd = pipe[0]] { readLines(fd); });
}

PrintingProcess::~PrintingProcess() {
    stop();
    if (reader_.joinable()) reader_.join();
}

void PrintingProcess::readLines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t start = 0;
        std::lock_guard lock(mutex_);
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            lines_.push_back(pending.substr(start, end - start));
        }
        pending.erase(0, start);
        printed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    ended_ = true;
    printed_.notify_all();
}

std::optional<std::string> PrintingProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout,
                                                        std::size_t from) {
    return waitForMatch([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout, from);
}

std::optional<std::string> PrintingProcess::waitForLineStartingWith(const std::string& prefix,
                                                                    std::chrono::milliseconds timeout) {
    return waitForMatch([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout, 0);
}

std::optional<std::string> PrintingProcess::waitForMatch(const std::function<bool(const std::string&)>& matches,
                                                         std::chrono::milliseconds timeout, std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    printed_.wait_for(lock, timeout, [&] {
        for (std::size_t index = from; index < lines_.size(); ++index) {
            if (matches(lines_[index])) {
                found = lines_[index];
                return true;
            }
        }
        return ended_;
    });
    return found;
}

std::vector<std::string> PrintingProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> PrintingProcess::linesContaining(const std::string& text) const {
    std::vector<std::string> found;
    std::lock_guard lock(mutex_);
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return found;
}

std::string PrintingProcess::output() const {
    std::string text;
    for (const auto& line : lines()) text += line + "\n";
    return text;
}

int PrintingProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < 200; ++waited) {
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            pid_ = -1;
            return status;
        }
        ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

}  // namespace amberglade::testing

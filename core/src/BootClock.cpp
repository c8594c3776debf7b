#include "amberglade/core/BootClock.h"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <cerrno>

namespace amberglade {
namespace {

using Key = std::pair<Duration, std::uint64_t>;  // deadline, then the order of scheduling

FileDescriptor openOrThrow(int fd, const char* what) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
    return FileDescriptor(fd);
}

void signal(int eventFd) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then the reader is already due to wake.
    [[maybe_unused]] const auto written = ::write(eventFd, &one, sizeof one);
}

void drain(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {}
}

timespec toTimespec(Duration time) {
    const auto nanoseconds = time.count();
    return timespec{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
}

}  // namespace

struct BootClock::Timers {
    std::mutex mutex;
    std::map<Key, std::function<void()>> pending;
    std::uint64_t nextOrder = 0;
    bool ending = false;
};

class BootClock::Handle final : public TimerHandle {
public:
    Handle(std::weak_ptr<Timers> timers, Key key) : timers_(std::move(timers)), key_(key) {}

    void cancel() override {
        const auto timers = timers_.lock();
        if (!timers) return;
        std::map<Key, std::function<void()>>::node_type removed;
        {
            std::lock_guard lock(timers->mutex);
            removed = timers->pending.extract(key_);
        }
        // `removed` goes here, unlocked: what the callback captured may cancel other timers as it goes.
    }

private:
    std::weak_ptr<Timers> timers_;
    Key key_;
};

BootClock::BootClock()
    : timers_(std::make_shared<Timers>()),
      deadlineTimer_(openOrThrow(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create")),
      wakeUp_(openOrThrow(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")),
      thread_([this] { serve(); }) {}

BootClock::~BootClock() {
    {
        std::lock_guard lock(timers_->mutex);
        timers_->ending = true;
    }
    signal(wakeUp_.get());
    thread_.join();
    // Dropped unrun, and outside the lock: what they captured may cancel handles as it goes.
    std::map<Key, std::function<void()>> unrun;
    {
        std::lock_guard lock(timers_->mutex);
        unrun.swap(timers_->pending);
    }
}

BootClock& BootClock::shared() {
    static BootClock* clock = new BootClock;
    return *clock;
}

Duration BootClock::now() const { return Duration(static_cast<std::int64_t>(boottimeNanoseconds())); }

std::shared_ptr<TimerHandle> BootClock::schedule(Duration delay, std::function<void()> callback) {
    const Duration deadline = now() + std::max(delay, Duration::zero());
    Key key;
    bool earliest = false;
    {
        std::lock_guard lock(timers_->mutex);
        key = Key{deadline, timers_->nextOrder++};
        const auto entry = timers_->pending.emplace(key, std::move(callback)).first;
        earliest = entry == timers_->pending.begin();
    }
    // The thread sleeps until the deadline it knew; a sooner one must wake it to re-arm.
    if (earliest) signal(wakeUp_.get());
    return std::make_shared<Handle>(timers_, key);
}

void BootClock::serve() {
    while (waitForWork()) {
        runDueCallbacks();
        armForEarliestDeadline();
    }
}

bool BootClock::waitForWork() {
    pollfd watched[] = {{deadlineTimer_.get(), POLLIN, 0}, {wakeUp_.get(), POLLIN, 0}};
    while (::poll(watched, 2, -1) < 0 && errno == EINTR) {}
    drain(deadlineTimer_.get());
    drain(wakeUp_.get());
    std::lock_guard lock(timers_->mutex);
    return !timers_->ending;
}

void BootClock::runDueCallbacks() {
    std::unique_lock lock(timers_->mutex);
    while (!timers_->ending && !timers_->pending.empty() && timers_->pending.begin()->first.first <= now()) {
        auto callback = std::move(timers_->pending.extract(timers_->pending.begin()).mapped());
        lock.unlock();
        callback();
        // Released before relocking: what it captured may cancel or schedule as it goes.
        callback = nullptr;
        lock.lock();
    }
}

void BootClock::armForEarliestDeadline() {
    itimerspec setting{};
    {
        std::lock_guard lock(timers_->mutex);
        if (!timers_->pending.empty()) setting.it_value = toTimespec(timers_->pending.begin()->first.first);
    }
    // An all-zero setting disarms; deadlines are never zero, as CLOCK_BOOTTIME starts at boot.
    timerfd_settime(deadlineTimer_.get(), TFD_TIMER_ABSTIME, &setting, nullptr);
}

}  // namespace amberglade

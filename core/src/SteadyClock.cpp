#include "SteadyClock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <time.h>

namespace amberglade {
namespace {

std::uint64_t readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

class AsioTimer final : public TimerHandle {
public:
    // A strand of its own: the io_context runs on several threads, and two cancels posted to it
    // could otherwise run at once on one timer.
    explicit AsioTimer(boost::asio::io_context& io) : timer(boost::asio::make_strand(io)) {}
    void cancel() override {
        // Cancelling is posted to the timer's strand so it never races a wait or another cancel.
        boost::asio::post(timer.get_executor(), [self = shared()] { self->timer.cancel(); });
    }
    std::shared_ptr<AsioTimer> shared() { return self.lock(); }

    boost::asio::steady_timer timer;
    std::weak_ptr<AsioTimer> self;
};

}  // namespace

std::uint64_t uptimeNanoseconds() { return readClock(CLOCK_MONOTONIC); }
std::uint64_t boottimeNanoseconds() { return readClock(CLOCK_BOOTTIME); }

Duration SteadyClock::now() const { return Duration(static_cast<std::int64_t>(uptimeNanoseconds())); }

std::shared_ptr<TimerHandle> SteadyClock::schedule(Duration delay, std::function<void()> callback) {
    auto handle = std::make_shared<AsioTimer>(io_);
    handle->self = handle;
    handle->timer.expires_after(std::max(delay, Duration::zero()));
    handle->timer.async_wait([handle, callback = std::move(callback)](const boost::system::error_code& error) {
        if (!error) callback();
    });
    return handle;
}

}  // namespace amberglade

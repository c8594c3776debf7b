#pragma once

#include "amberglade/core/Clock.h"

#include <boost/asio/io_context.hpp>

namespace amberglade {

// Production clock: CLOCK_MONOTONIC, timers on the runtime's io_context.
class SteadyClock final : public Clock {
public:
    explicit SteadyClock(boost::asio::io_context& io) : io_(io) {}
    Duration now() const override;
    std::shared_ptr<TimerHandle> schedule(Duration delay, std::function<void()> callback) override;

private:
    boost::asio::io_context& io_;
};

}  // namespace amberglade

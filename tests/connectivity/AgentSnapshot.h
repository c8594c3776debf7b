#pragma once

#include "amberglade/connectivity/PathAgent.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace amberglade::connectivity::testing {

// What the agent's queue holds now, for a test that runs its thread-less runtime itself: the
// reading runs on `caller` and everything ready runs with it.
inline PathAgent::Snapshot snapshot(Runtime& runtime, SerialQueue& caller, const std::shared_ptr<PathAgent>& agent) {
    auto seen = std::make_shared<std::optional<PathAgent::Snapshot>>();
    boost::asio::co_spawn(caller.executor(), agent->snapshot(),
                          [seen](std::exception_ptr error, PathAgent::Snapshot snapshot) {
                              if (!error) *seen = std::move(snapshot);
                          });
    runtime.runUntilIdle();
    if (!*seen) {
        ADD_FAILURE() << "the agent could not be read";
        return {};
    }
    return **seen;
}

}  // namespace amberglade::connectivity::testing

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
inline PathAgent::Inspection inspect(Runtime& runtime, SerialQueue& caller, const std::shared_ptr<PathAgent>& agent) {
    auto seen = std::make_shared<std::optional<PathAgent::Inspection>>();
    boost::asio::co_spawn(caller.executor(), agent->inspect(),
                          [seen](std::exception_ptr error, PathAgent::Inspection inspection) {
                              if (!error) *seen = std::move(inspection);
                          });
    runtime.runUntilIdle();
    if (!*seen) {
        ADD_FAILURE() << "the agent could not be inspected";
        return {};
    }
    return **seen;
}

}  // namespace amberglade::connectivity::testing

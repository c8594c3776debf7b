#pragma once

#include <chrono>
#include <functional>

namespace amberglade::testing {

// Asks `condition` again and again until it holds or `timeout` passes; the last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

}  // namespace amberglade::testing

#pragma once

#include <exception>
#include <string>

namespace amberglade::session {

// What a caught failure says of itself, for logs.
std::string describeError(const std::exception_ptr& error);

}  // namespace amberglade::session

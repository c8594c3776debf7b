#pragma once

#include "x11/X11Connection.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace amberglade::desktop {

// An integer setting that the desktop publishes through its XSETTINGS manager (such as
// "Net/DoubleClickTime"); absent when no manager runs or it does not publish that setting.
std::optional<std::int32_t> xsettingsInteger(const X11Connection& connection, std::string_view name);

}  // namespace amberglade::desktop

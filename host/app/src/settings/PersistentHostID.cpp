#include "amberglade/app/Settings.h"

namespace amberglade::app {

namespace {
constexpr std::string_view hostIDKey = "hostID";
}

Uuid persistentHostID(Settings& settings) {
    if (const auto stored = settings.stringValue(hostIDKey)) {
        if (const auto parsed = Uuid::parse(*stored)) return *parsed;
    }
    const Uuid fresh = Uuid::random();
    settings.set(hostIDKey, fresh.string());
    return fresh;
}

}  // namespace amberglade::app

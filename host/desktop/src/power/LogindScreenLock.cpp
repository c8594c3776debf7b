#include "amberglade/desktop/ScreenLock.h"

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <cstring>

namespace amberglade::desktop {
namespace {

// logind's name for the caller's session, or the user's graphical one when the caller runs outside
// any session (a user service).
constexpr const char* callersSession = "auto";
constexpr std::uint64_t callTimeoutMicroseconds = 2'000'000;

class LogindScreenLock final : public ScreenLock {
public:
    void lock() override {
        sd_bus* bus = nullptr;
        if (const int result = sd_bus_open_system(&bus); result < 0) {
            throw LockError(LockError::Kind::unavailable,
                            fmt::format("No system bus to reach logind: {}", std::strerror(-result)));
        }
        sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int result =
            sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "LockSession", &error, &reply, "s", callersSession);
        std::string detail;
        bool unavailable = false;
        if (result < 0) {
            unavailable = sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                                 SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT) ||
                          !sd_bus_error_is_set(&error);
            detail = sd_bus_error_is_set(&error) && error.message != nullptr ? error.message : std::strerror(-result);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        if (result < 0) {
            throw LockError(unavailable ? LockError::Kind::unavailable : LockError::Kind::refused,
                            fmt::format("logind did not lock the session: {}", detail));
        }
    }
};

}  // namespace

LockError::LockError(Kind failure, std::string detail) : kind(failure), detail_(std::move(detail)) {}

std::shared_ptr<ScreenLock> makeLogindScreenLock() { return std::make_shared<LogindScreenLock>(); }

}  // namespace amberglade::desktop

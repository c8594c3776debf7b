#include "access/SystemBusNames.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <memory>

namespace amberglade::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* defaultSystemBus = "unix:path=/run/dbus/system_bus_socket";

struct BusCloser {
    // Nothing is left to flush once the answer arrived or the wait gave up, and flushing could block.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct Answer {
    bool arrived = false;
    SystemService service = SystemService::noAnswer;
};

int onNameHasOwnerReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* answer = static_cast<Answer*>(userdata);
    answer->arrived = true;
    int owned = 0;
    // sd-bus answers a call of its own that timed out with an error of its own.
    if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY) ||
        sd_bus_message_is_method_error(reply, SD_BUS_ERROR_TIMEOUT)) {
        answer->service = SystemService::noAnswer;
    } else if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "b", &owned) < 0) {
        answer->service = SystemService::noSystemBus;
    } else {
        answer->service = owned != 0 ? SystemService::runs : SystemService::notRunning;
    }
    return 0;
}

// sd_bus_open_system's own waits (authentication, its default call timeout) run far longer than a
// settings check may, so the connection is set up and driven here under one deadline.
Bus connectToSystemBus(std::chrono::milliseconds timeout) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus bus(raw);
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const char* address = configured != nullptr && *configured != '\0' ? configured : defaultSystemBus;
    const auto timeoutMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    if (sd_bus_set_address(bus.get(), address) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
        sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(timeoutMicroseconds)) < 0 ||
        sd_bus_start(bus.get()) < 0) {
        return nullptr;
    }
    return bus;
}

}  // namespace

SystemService systemBusNameOwner(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const Bus bus = connectToSystemBus(timeout);
    if (!bus) return SystemService::noSystemBus;
    Answer answer;
    if (sd_bus_call_method_async(bus.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", onNameHasOwnerReply, &answer, "s",
                                 name.c_str()) < 0) {
        return SystemService::noSystemBus;
    }
    while (!answer.arrived) {
        // A daemon that hung up, or a socket that was never a bus, is no bus.
        const int processed = sd_bus_process(bus.get(), nullptr);
        if (processed < 0) return SystemService::noSystemBus;
        if (processed > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return SystemService::noAnswer;
        if (sd_bus_wait(bus.get(), static_cast<std::uint64_t>(left.count())) < 0) return SystemService::noSystemBus;
    }
    return answer.service;
}

}  // namespace amberglade::desktop

#include "HelperMissing.h"
#include "PrivateSystemBus.h"
#include "ScopedEnvironment.h"

#include "amberglade/desktop/ScreenLock.h"

#include <systemd/sd-bus.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace amberglade {

using namespace amberglade::desktop;

namespace {

using namespace std::chrono_literals;

// Stands in for logind's LockSession on a bus, answering from a thread of its own.
class FakeLogind {
public:
    FakeLogind(const std::string& address, bool refuses) : refuses_(refuses) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        ready_ =
            sd_bus_start(bus_) >= 0 && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                                                "org.freedesktop.login1.Manager", vtable, this) >= 0;
        // The bus may not yet have noticed that an earlier fake let go of the name.
        bool named = false;
        for (int i = 0; ready_ && !named && i < 100; ++i) {
            named = sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
            if (!named) std::this_thread::sleep_for(10ms);
        }
        ready_ = ready_ && named;
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) <= 0) sd_bus_wait(bus_, 20'000);
            }
        });
    }
    ~FakeLogind() {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

    bool ready() const { return ready_; }
    std::vector<std::string> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static int lockSession(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        const char* session = nullptr;
        if (sd_bus_message_read(message, "s", &session) < 0) return -EINVAL;
        {
            const std::lock_guard lock(self->mutex_);
            self->requests_.push_back(session);
        }
        if (self->refuses_) {
            return sd_bus_reply_method_errorf(message, "org.freedesktop.login1.NoSuchSession", "No session '%s'.",
                                              session);
        }
        return sd_bus_reply_method_return(message, "");
    }

    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("LockSession", "s", "", lockSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    bool refuses_;
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

class ScreenLockTest : public ::testing::Test {
protected:
    static std::optional<LockError::Kind> failureOfLock() {
        try {
            makeLogindScreenLock()->lock();
            return std::nullopt;
        } catch (const LockError& error) {
            return error.kind;
        }
    }
};

TEST_F(ScreenLockTest, WithoutASystemBusTheLockIsUnavailable) {
    testing::ScopedEnvironment noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/amberglade/system_bus_socket");
    EXPECT_EQ(failureOfLock(), LockError::Kind::unavailable);
}

TEST_F(ScreenLockTest, LogindIsAskedToLockTheCallersSessionAndItsAnswerCounts) {
    std::string whyNot;
    const auto bus = testing::PrivateSystemBus::start(whyNot);
    if (!bus) HELPER_MISSING() << whyNot;

    EXPECT_EQ(failureOfLock(), LockError::Kind::unavailable) << "a bus without logind";
    {
        FakeLogind logind(bus->address(), false);
        ASSERT_TRUE(logind.ready());
        EXPECT_EQ(failureOfLock(), std::nullopt);
        EXPECT_EQ(logind.requests(), (std::vector<std::string>{"auto"}));
    }
    {
        FakeLogind logind(bus->address(), true);
        ASSERT_TRUE(logind.ready());
        EXPECT_EQ(failureOfLock(), LockError::Kind::refused);
    }
}

}  // namespace
}  // namespace amberglade

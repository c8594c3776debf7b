#include "ChildProcess.h"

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

extern char** environ;

namespace amberglade {

using namespace amberglade::desktop;

namespace {

using namespace std::chrono_literals;

// A D-Bus daemon of the test's own; the process's system bus points to it while it lives.
class PrivateSystemBus {
public:
    static std::unique_ptr<PrivateSystemBus> start() {
        char pattern[] = "/tmp/amberglade-bus-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return nullptr;
        const std::string directory = pattern;
        const std::string socket = directory + "/system_bus_socket";
        std::ofstream(directory + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        const std::string config = "--config-file=" + directory + "/bus.conf";
        const pid_t pid = testing::spawnQuietly({"dbus-daemon", config, "--nofork", "--nopidfile"}, environ);
        if (pid < 0) {
            std::filesystem::remove_all(directory);
            return nullptr;
        }
        auto bus = std::unique_ptr<PrivateSystemBus>(new PrivateSystemBus(directory, pid, "unix:path=" + socket));
        for (int i = 0; i < 250 && !testing::acceptsConnections(socket); ++i) std::this_thread::sleep_for(20ms);
        if (!testing::acceptsConnections(socket)) return nullptr;
        return bus;
    }

    ~PrivateSystemBus() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(directory_);
    }

    const std::string& address() const { return address_; }

private:
    PrivateSystemBus(std::string directory, pid_t pid, std::string address)
        : directory_(std::move(directory)), pid_(pid), address_(std::move(address)) {}

    std::string directory_;
    pid_t pid_;
    std::string address_;
};

// Stands in for logind's LockSession on a bus, answering from a thread of its own.
class FakeLogind {
public:
    FakeLogind(const std::string& address, bool refuses) : refuses_(refuses) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        ready_ = sd_bus_start(bus_) >= 0 && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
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
    void SetUp() override {
        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previousAddress_ = previous;
    }
    void TearDown() override {
        if (previousAddress_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

    static std::optional<LockError::Kind> failureOfLock() {
        try {
            makeLogindScreenLock()->lock();
            return std::nullopt;
        } catch (const LockError& error) {
            return error.kind;
        }
    }

private:
    std::optional<std::string> previousAddress_;
};

TEST_F(ScreenLockTest, WithoutASystemBusTheLockIsUnavailable) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/amberglade/system_bus_socket", 1);
    EXPECT_EQ(failureOfLock(), LockError::Kind::unavailable);
}

TEST_F(ScreenLockTest, LogindIsAskedToLockTheCallersSessionAndItsAnswerCounts) {
    const auto bus = PrivateSystemBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon could not start";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);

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

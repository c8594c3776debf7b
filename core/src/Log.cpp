#include "amberglade/core/Log.h"

#include <systemd/sd-journal.h>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>

namespace amberglade {
namespace {

constexpr std::size_t recordingCapacity = 10'000;

struct Recorder {
    std::mutex mutex;
    bool active = false;
    std::deque<LogRecord> records;
};

Recorder& recorder() {
    static Recorder* instance = new Recorder();
    return *instance;
}

bool journalAvailable() {
    static const bool available = access("/run/systemd/journal/socket", W_OK) == 0;
    return available;
}

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::defaultLevel: return 5;
    case LogLevel::error: return 3;
    }
    return 5;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::defaultLevel: return "default";
    case LogLevel::error: return "error";
    }
    return "default";
}

}  // namespace

void Logger::write(LogLevel level, std::string_view message) const noexcept {
    try {
        {
            auto& r = recorder();
            std::lock_guard lock(r.mutex);
            if (r.active) {
                if (r.records.size() >= recordingCapacity) r.records.pop_front();
                r.records.push_back(LogRecord{category_, level, std::string(message)});
            }
        }
        const int length = static_cast<int>(std::min<std::size_t>(message.size(), 1 << 20));
        if (journalAvailable()) {
            // The journal socket is a local datagram socket: the send does not wait on a reader.
            sd_journal_send("MESSAGE=%.*s", length, message.data(), "PRIORITY=%i", syslogPriority(level),
                            "SUBSYSTEM=%.*s", static_cast<int>(Log::subsystem.size()), Log::subsystem.data(),
                            "CATEGORY=%s", category_.c_str(), nullptr);
        } else if (level != LogLevel::debug) {
            std::fprintf(stderr, "[%s] %s: %.*s\n", category_.c_str(), levelName(level), length, message.data());
        }
    } catch (...) {
        // Logging must never take the caller down.
    }
}

namespace Log {

#define AMBERGLADE_LOGGER(function, name)               \
    const Logger& function() {                          \
        static const Logger* logger = new Logger(name); \
        return *logger;                                 \
    }
AMBERGLADE_LOGGER(connection, "Connection")
AMBERGLADE_LOGGER(capture, "Capture")
AMBERGLADE_LOGGER(encoding, "Encoding")
AMBERGLADE_LOGGER(discovery, "Discovery")
AMBERGLADE_LOGGER(input, "Input")
AMBERGLADE_LOGGER(performance, "Performance")
AMBERGLADE_LOGGER(security, "Security")
#undef AMBERGLADE_LOGGER

void startRecording() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.records.clear();
    r.active = true;
}

std::vector<LogRecord> recorded() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    return {r.records.begin(), r.records.end()};
}

void stopRecording() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.active = false;
    r.records.clear();
}

}  // namespace Log
}  // namespace amberglade

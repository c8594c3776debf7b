#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace amberglade {

enum class LogLevel { debug, info, defaultLevel, error };

struct LogRecord {
    std::string category;
    LogLevel level;
    std::string message;
};

// One category of the host's log (subsystem "com.brel.amberglade.host"). Usable from any thread;
// writing never throws and never waits on anything but a short local lock.
class Logger {
public:
    explicit Logger(std::string category) : category_(std::move(category)) {}
    const std::string& category() const { return category_; }

    void write(LogLevel level, std::string_view message) const noexcept;

    template <class... Args>
    void log(fmt::format_string<Args...> format, Args&&... args) const noexcept {
        emit(LogLevel::defaultLevel, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const noexcept {
        emit(LogLevel::info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const noexcept {
        emit(LogLevel::error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const noexcept {
        emit(LogLevel::debug, format, std::forward<Args>(args)...);
    }

private:
    template <class... Args>
    void emit(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const noexcept {
        try {
            write(level, fmt::format(format, std::forward<Args>(args)...));
        } catch (...) {
            write(level, "(unformattable log message)");
        }
    }

    std::string category_;
};

namespace Log {
inline constexpr std::string_view subsystem = "com.brel.amberglade.host";

const Logger& connection();
const Logger& capture();
const Logger& encoding();
const Logger& discovery();
const Logger& input();
const Logger& performance();
const Logger& security();

// Tests read what was logged through a memory sink; it keeps the newest records only.
void startRecording();
std::vector<LogRecord> recorded();
void stopRecording();
}  // namespace Log

}  // namespace amberglade

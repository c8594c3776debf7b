#pragma once

#include "Eventually.h"
#include "TemporaryFolder.h"

#include "amberglade/core/Bytes.h"
#include "amberglade/transport/FileTransfer.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace amberglade::testing {

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted.
inline std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The descriptors this process has open.
inline std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Lowers the soft limit on open descriptors while it lives, so descriptors held per file show up
// as EMFILE within the test instead of only at the system's much larger limit.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t most) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(most, saved_.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// What a sender reported, for the test thread to wait on.
class SenderReport : public std::enable_shared_from_this<SenderReport> {
public:
    transport::FileSender::Finish onFinish() {
        return [self = shared_from_this()](const std::optional<transport::TransportError>& error) {
            std::lock_guard lock(self->mutex_);
            self->finishes_.push_back(error);
        };
    }
    transport::FileSender::Progress onProgress() {
        return [self = shared_from_this()](std::uint64_t sent) {
            std::lock_guard lock(self->mutex_);
            self->progress_.push_back(sent);
        };
    }
    bool waitFinished() {
        return eventually([&] { return !finishes().empty(); });
    }
    std::vector<std::optional<transport::TransportError>> finishes() const {
        std::lock_guard lock(mutex_);
        return finishes_;
    }
    std::vector<std::uint64_t> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::optional<transport::TransportError>> finishes_;
    std::vector<std::uint64_t> progress_;
};

}  // namespace amberglade::testing

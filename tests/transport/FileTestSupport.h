#pragma once

#include "Eventually.h"

#include "amberglade/core/Bytes.h"
#include "amberglade/transport/FileTransfer.h"

#include <stdlib.h>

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

// A folder of its own for each test, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "amberglade-files-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// What a sender reported, for the test thread to wait on.
class SenderReport : public std::enable_shared_from_this<SenderReport> {
public:
    FileSender::Finish onFinish() {
        return [self = shared_from_this()](const std::optional<TransportError>& error) {
            std::lock_guard lock(self->mutex_);
            self->finishes_.push_back(error);
        };
    }
    FileSender::Progress onProgress() {
        return [self = shared_from_this()](std::uint64_t sent) {
            std::lock_guard lock(self->mutex_);
            self->progress_.push_back(sent);
        };
    }
    bool waitFinished() {
        return eventually([&] { return !finishes().empty(); });
    }
    std::vector<std::optional<TransportError>> finishes() const {
        std::lock_guard lock(mutex_);
        return finishes_;
    }
    std::vector<std::uint64_t> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::optional<TransportError>> finishes_;
    std::vector<std::uint64_t> progress_;
};

}  // namespace amberglade::testing

#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/TransportError.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace amberglade {
struct FileChunk;
}  // namespace amberglade

namespace amberglade::transport {

class FileHandle;
class MessageSession;

// Sends the files of one accepted offer as `fileChunk` messages on a session, with at most
// `mostInFlight` sends outstanding, asking `mayContinue` before each chunk so its owner can hold
// file traffic back (polled every `retryDelay` while held). Lives on the session's queue.
class FileSender : public std::enable_shared_from_this<FileSender> {
public:
    struct SendError : std::exception {
        enum class Kind {
            fileShrank,  // a file ended before the size it was offered with
        };
        explicit SendError(Kind failure) : kind(failure) {}
        const char* what() const noexcept override;
        Kind kind;
    };

    // A file as it was offered: exactly `size` bytes of it are sent.
    struct File {
        std::filesystem::path path;
        std::uint64_t size = 0;
    };
    using Progress = std::function<void(std::uint64_t sentBytes)>;
    // No error when every chunk went to the transport.
    using Finish = std::function<void(const std::optional<TransportError>& error)>;

    static constexpr int mostInFlight = 8;
    static constexpr Duration retryDelay = std::chrono::milliseconds(10);

    // Sends nothing until started.
    static std::shared_ptr<FileSender> make(std::uint32_t transferID, std::vector<File> files,
                                            std::shared_ptr<MessageSession> session, std::function<bool()> mayContinue,
                                            Progress onProgress, Finish onFinish);
    ~FileSender();
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    // Any thread: queues the sending on the session's queue.
    void start();
    // Stops for good without calling `onFinish`: at once on the session's queue, queued from any
    // other thread.
    void cancel();

    std::uint32_t transferID() const { return transferID_; }

private:
    FileSender(std::uint32_t transferID, std::vector<File> files, std::shared_ptr<MessageSession> session,
               std::function<bool()> mayContinue, Progress onProgress, Finish onFinish);

    void pump();
    void sendWhilePermitted();
    void holdBack();
    std::optional<FileChunk> nextChunk();
    void completed(std::size_t length, const std::optional<TransportError>& error);
    void finish(const std::optional<TransportError>& error);
    void stop();

    const std::uint32_t transferID_;
    const std::vector<File> files_;
    const std::shared_ptr<MessageSession> session_;
    std::function<bool()> mayContinue_;
    Progress onProgress_;
    Finish onFinish_;

    std::size_t index_ = 0;
    std::unique_ptr<FileHandle> handle_;
    std::uint64_t offset_ = 0;
    std::uint64_t sentBytes_ = 0;
    int inFlight_ = 0;
    bool isDone_ = false;
    bool isWaiting_ = false;
    // A completion that arrives inside a send lets the running loop carry on rather than starting
    // a nested one, so a long file never deepens the stack chunk by chunk.
    bool isPumping_ = false;
    std::shared_ptr<WorkItem> retry_;
};

}  // namespace amberglade::transport

#pragma once

#include "amberglade/protocol/Message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace amberglade::transport {

class FileHandle;
class SaveFolder;

// Receives the chunks of one accepted offer, strictly in order within each file, into hidden
// partial files in a folder, and gives each file its final name once complete. Names come from
// the peer, so each is made safe first and resolved inside the folder only: a received file never
// lands elsewhere, never follows a symbolic link and never replaces an existing file.
// A receiver holds the folder and at most one partial file open, whatever the peer interleaves:
// a chunk of another file closes the open one and opens (or opens again) its own.
// Not thread-safe: its owner calls it from one queue. Failures of the file system are thrown as
// std::filesystem::filesystem_error.
class FileReceiver {
public:
    struct ReceiveError : std::exception {
        enum class Kind {
            unexpectedChunk,  // out of order, out of bounds, of another transfer or of a finished file
        };
        explicit ReceiveError(Kind failure) : kind(failure) {}
        const char* what() const noexcept override;
        Kind kind;
    };

    // Creates the folder when missing; empty files are created and named at once.
    FileReceiver(FileOffer offer, std::filesystem::path folder);
    ~FileReceiver();
    FileReceiver(FileReceiver&&) noexcept;
    FileReceiver& operator=(FileReceiver&&) noexcept;

    // A chunk that is refused changes nothing.
    void receive(const FileChunk& chunk);
    // Every file has its final name (also for an offer without items).
    bool isComplete() const;
    // Closes and deletes the partial files of the files not finished; finished files stay.
    void discard();

    const FileOffer& offer() const { return offer_; }
    // The final path of each item, none until it is finished.
    const std::vector<std::optional<std::filesystem::path>>& savedURLs() const { return savedURLs_; }
    std::uint64_t receivedBytes() const;
    // The bytes the offer still promises: its total size less what has arrived.
    std::uint64_t expectedBytes() const { return totalSize_ - receivedTotal_; }

    // A path in `folder` at which nothing exists, symbolic links included: the name itself, then
    // "stem 2.ext", "stem 3.ext", ..., the one after the run of numbers in use (see unusedNumber).
    static std::filesystem::path unusedURL(std::string_view name, const std::filesystem::path& folder);
    // The hidden name an item is written under until it is complete.
    static std::string partialName(std::uint32_t transferID, std::size_t index);

    // How long a partial file must have gone unwritten before it counts as left behind: far longer
    // than any live transfer goes without a chunk, since every chunk refreshes the file's time and
    // a session that ends deletes its own partial files; a day still clears up after a crash soon.
    static constexpr std::chrono::hours stalePartialFileAge{24};
    // Removes from `folder` the regular files named as partialName names them and not written for
    // `age`: the partial files of a host that ended without cleaning up. Nothing else is touched.
    // Best effort: a file that cannot be examined or removed stays. Answers how many went.
    static std::size_t removeStalePartialFiles(const std::filesystem::path& folder,
                                               std::chrono::seconds age = stalePartialFileAge) noexcept;

private:
    FileHandle& partialFile(std::size_t index);
    void closeOpenFile();
    void finishItem(std::size_t index);

    FileOffer offer_;
    std::uint64_t totalSize_;
    std::unique_ptr<SaveFolder> folder_;
    // The one partial file open now, and its item.
    std::unique_ptr<FileHandle> openFile_;
    std::size_t openIndex_ = 0;
    std::vector<std::uint64_t> received_;
    std::uint64_t receivedTotal_ = 0;
    // The partial file of each item started and not finished.
    std::map<std::size_t, std::string> partNames_;
    std::vector<std::optional<std::filesystem::path>> savedURLs_;
};

}  // namespace amberglade::transport

#pragma once

#include "amberglade/protocol/Message.h"
#include "amberglade/transport/TransportError.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace amberglade::transport {
class FileReceiver;
class FileSender;
class MessageSession;
}  // namespace amberglade::transport

namespace amberglade::session {

// The host's side of one trusted Viewer's file messages: saves the files the Viewer sends in the
// Downloads folder, offers the Viewer the files copied or shared on this computer and sends them once
// accepted, and tells the Viewer when a transfer fails (a `fileCancel` and an error; the session
// stays open). Everything runs on the session's queue, the server queue.
class FileExchange : public std::enable_shared_from_this<FileExchange> {
public:
    // The files of one incoming transfer, saved under their final names, in offer order.
    struct Received {
        std::vector<std::filesystem::path> files;
    };
    using Event = std::variant<Received>;
    // The free bytes of the volume holding a folder.
    using FreeSpace = std::function<std::uint64_t(const std::filesystem::path& folder)>;

    // Room an incoming offer must leave on the Downloads volume, besides what the transfers
    // already accepted are still to write.
    static constexpr std::uint64_t freeSpaceMargin = std::uint64_t{1} << 30;
    // Incoming transfers received at once. Each holds the Downloads folder and a partial file open,
    // so a Viewer offering without end cannot run the host out of descriptors; past the limit an
    // offer is refused like one that cannot be saved.
    static constexpr std::size_t mostIncomingTransfers = 16;
    // The largest id of an outgoing transfer; ids with `FileOffer::viewerBit` are the Viewer's.
    static constexpr std::uint32_t lastTransferID = 0x7FFF'FFFF;

    // On the server queue (the session's queue). Removes the partial files that a host which ended
    // without cleaning up left in `downloads` (transport::FileReceiver::removeStalePartialFiles).
    static std::shared_ptr<FileExchange> make(std::shared_ptr<transport::MessageSession> connection,
                                              std::filesystem::path downloads, std::function<bool()> mayContinue,
                                              std::function<void(const Event&)> onEvent);
    // The same, measuring free space with `freeSpace` in place of the volume's own report.
    static std::shared_ptr<FileExchange> make(std::shared_ptr<transport::MessageSession> connection,
                                              std::filesystem::path downloads, std::function<bool()> mayContinue,
                                              std::function<void(const Event&)> onEvent, FreeSpace freeSpace);
    ~FileExchange();
    FileExchange(const FileExchange&) = delete;
    FileExchange& operator=(const FileExchange&) = delete;

    // Acts on `fileOffer`, `fileAccept`, `fileChunk`, `fileCancel` and `fileReceived`; ignores the rest.
    void handle(const Message& message);
    // Offers regular files to the Viewer, withdrawing earlier offers it has not accepted. None once
    // offered; otherwise why nothing was offered, as the user reads it (also logged).
    std::optional<std::string> offerCopiedFiles(std::vector<std::filesystem::path> files);
    // Ends every transfer, deleting partial files; sends nothing. Nothing happens afterwards.
    void close();

    // The id of the outgoing transfer after `transferID`: 1 follows `lastTransferID`.
    static std::uint32_t transferIDAfter(std::uint32_t transferID);

private:
    struct Offered {
        std::vector<std::filesystem::path> files;
        FileOffer offer;
    };

    FileExchange(std::shared_ptr<transport::MessageSession> connection, std::filesystem::path downloads,
                 std::function<bool()> mayContinue, std::function<void(const Event&)> onEvent, FreeSpace freeSpace);

    void receiveOffer(const FileOffer& offer);
    bool hasRoomFor(const FileOffer& offer) const;
    void receiveChunk(const FileChunk& chunk);
    void accepted(std::uint32_t transferID);
    void sendingFailed(std::uint32_t transferID, const transport::TransportError& error);
    void settled(std::uint32_t transferID);
    void cancelTransfer(std::uint32_t transferID);
    void failTransfer(std::uint32_t transferID, std::string_view detail);
    void refuse(std::uint32_t transferID, std::string_view detail);
    // Logs why an offer of copied files went nowhere; returns the reason for the user.
    static std::string nothingOffered(std::string why);
    void send(const Message& message);

    const std::shared_ptr<transport::MessageSession> connection_;
    const std::filesystem::path downloads_;
    const std::function<bool()> mayContinue_;
    const std::function<void(const Event&)> onEvent_;
    const FreeSpace freeSpace_;

    std::map<std::uint32_t, std::unique_ptr<transport::FileReceiver>> receivers_;
    std::map<std::uint32_t, Offered> offered_;
    std::map<std::uint32_t, std::shared_ptr<transport::FileSender>> senders_;
    std::uint32_t nextTransferID_ = 1;
    bool isClosed_ = false;
};

// The user's Downloads folder: $XDG_DOWNLOAD_DIR when set, else XDG_DOWNLOAD_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else ~/Downloads; symlinks resolved;
// none when it does not exist.
std::optional<std::filesystem::path> downloadsFolder();

}  // namespace amberglade::session

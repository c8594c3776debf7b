/*
 * Exchanges files with the Viewer over a message session, in both directions. Incoming offers are
 * checked for room and accepted, and their chunks go to a FileReceiver until the files are
 * complete. Outgoing files are offered first and sent by a FileSender only once the Viewer
 * accepts. Messages, new offers and close() must all come on the connection's queue, which guards
 * the three maps keyed by transfer ID, and after close() messages and late failures are ignored.
 */
#include "amberglade/session/FileExchange.h"

#include "amberglade/core/Log.h"
#include "amberglade/transport/FileReceiver.h"
#include "amberglade/transport/FileTransfer.h"
#include "amberglade/transport/MessageSession.h"

#include <fmt/format.h>

namespace amberglade::session {

using transport::FileReceiver;
using transport::FileSender;
using transport::MessageSession;
using transport::TransportError;

namespace {

// These texts go to the Viewer in refuse(), so they speak to its user. The underlying error is
// only logged.
constexpr std::string_view noRoomText = "This computer doesn't have room for these files.";
constexpr std::string_view cannotSaveText = "This computer couldn't save files in its Downloads folder.";
constexpr std::string_view brokenIncomingText =
    "A file from this device didn't arrive whole, so this computer discarded it.";
constexpr std::string_view cannotReadText = "This computer couldn't read the files it was sending.";

}  // namespace

std::shared_ptr<FileExchange> FileExchange::make(std::shared_ptr<MessageSession> connection,
                                                 std::filesystem::path downloads, std::function<bool()> mayContinue,
                                                 std::function<void(const Event&)> onEvent) {
    return make(std::move(connection), std::move(downloads), std::move(mayContinue), std::move(onEvent),
                [](const std::filesystem::path& folder) { return transport::freeSpace(folder); });
}

std::shared_ptr<FileExchange> FileExchange::make(std::shared_ptr<MessageSession> connection,
                                                 std::filesystem::path downloads, std::function<bool()> mayContinue,
                                                 std::function<void(const Event&)> onEvent, FreeSpace freeSpace) {
    // accepted() calls weak_from_this(), which works only for an object owned by a shared_ptr, so
    // instances are made here.
    return std::shared_ptr<FileExchange>(new FileExchange(
        std::move(connection), std::move(downloads), std::move(mayContinue), std::move(onEvent), std::move(freeSpace)));
}

FileExchange::FileExchange(std::shared_ptr<MessageSession> connection, std::filesystem::path downloads,
                           std::function<bool()> mayContinue, std::function<void(const Event&)> onEvent,
                           FreeSpace freeSpace)
    : connection_(std::move(connection)),
      downloads_(std::move(downloads)),
      mayContinue_(std::move(mayContinue)),
      onEvent_(std::move(onEvent)),
      freeSpace_(std::move(freeSpace)) {
    // Partial files of a host that ended without cleaning up would otherwise stay hidden for good.
    if (const std::size_t removed = FileReceiver::removeStalePartialFiles(downloads_); removed > 0) {
        Log::connection().info("Removed {} partial files left behind in Downloads", removed);
    }
}

FileExchange::~FileExchange() = default;

// Counts from 1 to lastTransferID and starts again at 1, so 0 is never given out: 1 leads to 2,
// and lastTransferID leads to 1.
std::uint32_t FileExchange::transferIDAfter(std::uint32_t transferID) { return transferID % lastTransferID + 1; }

void FileExchange::handle(const Message& message) {
    connection_->queue().assertCurrent();
    if (isClosed_) return;
    if (const auto* offer = std::get_if<FileOffer>(&message)) {
        receiveOffer(*offer);
    } else if (const auto* chunk = std::get_if<FileChunk>(&message)) {
        receiveChunk(*chunk);
    } else if (const auto* accept = std::get_if<FileAccept>(&message)) {
        accepted(accept->transferID);
    } else if (const auto* cancel = std::get_if<FileCancel>(&message)) {
        cancelTransfer(cancel->transferID);
    } else if (const auto* received = std::get_if<FileReceived>(&message)) {
        settled(received->transferID);
    }
}

void FileExchange::receiveOffer(const FileOffer& offer) {
    const std::uint32_t transferID = offer.transferID;
    // A repeated offer is ignored, so it can't replace a receiver that already holds part of the
    // files.
    if (receivers_.contains(transferID)) return;
    if (receivers_.size() >= mostIncomingTransfers) {
        Log::connection().error("Refused an offer: {} transfers are arriving already", receivers_.size());
        refuse(transferID, cannotSaveText);
        return;
    }
    if (!hasRoomFor(offer)) {
        refuse(transferID, noRoomText);
        return;
    }
    std::unique_ptr<FileReceiver> receiver;
    try {
        receiver = std::make_unique<FileReceiver>(offer, downloads_);
    } catch (const std::exception& error) {
        Log::connection().error("Couldn't set up the files' reception: {}", error.what());
        refuse(transferID, cannotSaveText);
        return;
    }
    // The acceptance goes out only once the receiver exists, so chunks that follow it have
    // somewhere to go.
    send(FileAccept{transferID});
    // A receiver can be complete from the start, when the offer leaves no bytes to wait for. No
    // chunk would then finish it, so it is reported here and never enters receivers_.
    if (!receiver->isComplete()) {
        receivers_.emplace(transferID, std::move(receiver));
        return;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& saved : receiver->savedURLs()) files.push_back(*saved);
    send(FileReceived{transferID});
    if (onEvent_) onEvent_(Received{std::move(files)});
}

// If 4 GB are offered while another transfer still expects 1 GB, the volume must have 5 GB free
// plus freeSpaceMargin.
bool FileExchange::hasRoomFor(const FileOffer& offer) const {
    // The volume's free space does not yet show what accepted transfers are still to write, so
    // that is set aside too. A sum too large to count can never fit, and must not wrap round to
    // look small.
    std::uint64_t needed = 0;
    if (__builtin_add_overflow(offer.totalSize(), freeSpaceMargin, &needed)) return false;
    for (const auto& [transferID, receiver] : receivers_) {
        if (__builtin_add_overflow(needed, receiver->expectedBytes(), &needed)) return false;
    }
    return freeSpace_(downloads_) >= needed;
}

void FileExchange::receiveChunk(const FileChunk& chunk) {
    const auto found = receivers_.find(chunk.transferID);
    // Chunks can still be on their way after a transfer was refused or cancelled, so unknown IDs
    // are not an error.
    if (found == receivers_.end()) return;
    FileReceiver& receiver = *found->second;
    try {
        receiver.receive(chunk);
    } catch (const std::exception& error) {
        Log::connection().error("Couldn't take a file chunk: {}", error.what());
        // This destroys the receiver, so neither `receiver` nor `found` may be used afterwards.
        failTransfer(chunk.transferID, brokenIncomingText);
        return;
    }
    if (!receiver.isComplete()) return;

    std::vector<std::filesystem::path> files;
    for (const auto& saved : receiver.savedURLs()) files.push_back(*saved);
    // The paths were copied out first, because erasing the entry destroys the receiver that holds
    // them.
    receivers_.erase(found);
    Log::connection().info("Received {} files from the Viewer", files.size());
    send(FileReceived{chunk.transferID});
    if (onEvent_) onEvent_(Received{std::move(files)});
}

void FileExchange::accepted(std::uint32_t transferID) {
    const auto found = offered_.find(transferID);
    // Only an offer that still stands can be accepted, and only once. A second acceptance would
    // otherwise start a second sender for the same files.
    if (found == offered_.end() || senders_.contains(transferID)) return;
    const Offered& offered = found->second;
    Log::connection().info("Sending the Viewer {} files", offered.files.size());

    std::vector<FileSender::File> files;
    for (std::size_t index = 0; index < offered.files.size(); ++index) {
        // Files and offer items are paired by index, and the size is the one promised in the
        // offer, not one measured now.
        files.push_back(FileSender::File{offered.files[index], offered.offer.items[index].size});
    }
    // The exchange keeps the sender and the sender keeps this callback, so a strong pointer here
    // would make a cycle that frees neither. With the weak one, a failure reported after the
    // exchange is gone does nothing.
    auto sender = FileSender::make(
        transferID, std::move(files), connection_, mayContinue_, [](std::uint64_t) {},
        [weak = weak_from_this(), transferID](const std::optional<TransportError>& error) {
            if (!error) {
                Log::connection().info("Every chunk went to the transport");
                return;
            }
            if (auto self = weak.lock()) self->sendingFailed(transferID, *error);
        });
    // Entered into the map before it starts, so that a failure reported early finds a sender to
    // cancel.
    senders_.emplace(transferID, sender);
    sender->start();
}

void FileExchange::sendingFailed(std::uint32_t transferID, const TransportError& error) {
    if (isClosed_) return;
    Log::connection().error("Couldn't send the files: {}", error.description());
    failTransfer(transferID, cannotReadText);
}

// A sender stays in the map after its last chunk. The Viewer's confirmation is what normally
// removes it, together with the offer.
void FileExchange::settled(std::uint32_t transferID) {
    if (const auto sender = senders_.extract(transferID); !sender.empty()) sender.mapped()->cancel();
    offered_.erase(transferID);
    Log::connection().info("The Viewer saved the files this computer sent");
}

std::optional<std::string> FileExchange::offerCopiedFiles(std::vector<std::filesystem::path> files) {
    connection_->queue().assertCurrent();
    if (isClosed_) return nothingOffered("The session with the Viewer has ended");
    // A new copy replaces the offers nobody has accepted yet, and the Viewer is told that each is
    // withdrawn. Transfers already being sent carry on beside the new offer.
    for (auto offered = offered_.begin(); offered != offered_.end();) {
        if (senders_.contains(offered->first)) {
            ++offered;
            continue;
        }
        // The ID is copied because erasing the entry makes the reference to it invalid.
        const std::uint32_t withdrawn = offered->first;
        offered = offered_.erase(offered);
        send(FileCancel{withdrawn});
    }

    const std::uint32_t transferID = nextTransferID_;
    // The ID is used up even if the offer fails below, so two attempts in a row never share one.
    nextTransferID_ = transferIDAfter(nextTransferID_);
    FileOffer offer;
    try {
        offer = transport::fileOffer(transferID, files);
    } catch (const std::filesystem::filesystem_error& error) {
        Log::connection().error("Couldn't read the copied files: {}", error.what());
        // The returned text is for the user, so it names just the file and the reason, while the
        // log gets the full message.
        return "Couldn't read " + error.path1().filename().string() + ": " + error.code().message();
    }
    if (offer.items.empty()) return nothingOffered("There were no files to offer");
    if (offer.items.size() > FileOffer::mostItems) {
        return nothingOffered(
            fmt::format("{} files are more than the {} that can go at once", offer.items.size(), FileOffer::mostItems));
    }
    Log::connection().info("Offering the Viewer {} copied files", offer.items.size());
    // Sent before the next line moves the offer into the map and leaves this variable empty. The
    // entry is needed later, when accepted() looks up the files and sizes.
    send(offer);
    offered_.emplace(transferID, Offered{std::move(files), std::move(offer)});
    return std::nullopt;
}

std::string FileExchange::nothingOffered(std::string why) {
    Log::connection().error("Offered the Viewer nothing: {}", why);
    return why;
}

void FileExchange::close() {
    connection_->queue().assertCurrent();
    // Set before the transfers are stopped, so a sender that reports an error while being
    // cancelled finds the exchange closed and sends nothing.
    isClosed_ = true;
    for (auto& [transferID, receiver] : receivers_) receiver->discard();
    for (auto& [transferID, sender] : senders_) sender->cancel();
    receivers_.clear();
    senders_.clear();
    offered_.clear();
}

// Works for either direction and for an unknown ID, where it does nothing. extract() takes the
// entry out of its map before it is stopped, so the transfer already counts as gone if stopping it
// calls back.
void FileExchange::cancelTransfer(std::uint32_t transferID) {
    if (auto receiver = receivers_.extract(transferID); !receiver.empty()) receiver.mapped()->discard();
    if (auto sender = senders_.extract(transferID); !sender.empty()) sender.mapped()->cancel();
    offered_.erase(transferID);
}

void FileExchange::failTransfer(std::uint32_t transferID, std::string_view detail) {
    cancelTransfer(transferID);
    refuse(transferID, detail);
}

// The cancel ends the transfer on the Viewer's side, and the error message after it carries the
// text that explains why.
void FileExchange::refuse(std::uint32_t transferID, std::string_view detail) {
    send(FileCancel{transferID});
    send(ErrorMessage{ErrorMessage::Code::transferFailed, std::string(detail), std::nullopt});
}

void FileExchange::send(const Message& message) { connection_->send(message); }

}  // namespace amberglade::session

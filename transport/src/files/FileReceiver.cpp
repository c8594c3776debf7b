/*
 * Writes the chunks of one offered transfer to disk. Each item grows in a partial file inside the
 * save folder, and its last byte makes finishItem move that file to an unused final name. Chunks
 * of one item must arrive in order without gaps, while items may interleave, at the price of
 * closing and reopening files because only one is open at a time. partNames_ lists the partial
 * files not yet moved, and savedURLs_ marks the items that are done.
 */
#include "amberglade/transport/FileReceiver.h"

#include "amberglade/core/OnFailure.h"
#include "amberglade/transport/UnusedNumber.h"

#include "files/FileHandle.h"
#include "files/SaveFolder.h"

#include <system_error>

namespace amberglade::transport {

const char* FileReceiver::ReceiveError::what() const noexcept {
    switch (kind) {
    case Kind::unexpectedChunk: return "A file chunk arrived that the transfer did not expect";
    }
    return "File receiving failed";
}

FileReceiver::FileReceiver(FileOffer offer, std::filesystem::path folder)
    : offer_(std::move(offer)),
      totalSize_(offer_.totalSize()),
      folder_(std::make_unique<SaveFolder>(std::move(folder))),
      received_(offer_.items.size(), 0),
      savedURLs_(offer_.items.size()) {
    // FileSender sends no chunk for an empty file, so these items are created and finished here;
    // otherwise isComplete would never become true.
    for (std::size_t index = 0; index < offer_.items.size(); ++index) {
        if (offer_.items[index].size != 0) continue;
        partialFile(index);
        finishItem(index);
    }
}

FileReceiver::~FileReceiver() = default;
FileReceiver::FileReceiver(FileReceiver&&) noexcept = default;
FileReceiver& FileReceiver::operator=(FileReceiver&&) noexcept = default;

void FileReceiver::receive(const FileChunk& chunk) {
    const auto unexpected = [] { return ReceiveError(ReceiveError::Kind::unexpectedChunk); };
    if (chunk.transferID != offer_.transferID || chunk.index >= offer_.items.size()) throw unexpected();
    const std::size_t index = chunk.index;
    // A finished item takes nothing more, and a repeated or skipped range is refused: after 80
    // bytes the next offset has to be 80.
    if (savedURLs_[index] || chunk.offset != received_[index]) throw unexpected();
    // received_ never exceeds the size, so the subtraction cannot wrap. With 80 of 100 bytes
    // received, a chunk of 20 fits and one of 21 is refused.
    if (chunk.data.size() > offer_.items[index].size - received_[index]) throw unexpected();

    partialFile(index).write(chunk.data);
    // Counted only after the write returned, because partialFile passes this number as the length
    // a reopened file must have.
    received_[index] += chunk.data.size();
    receivedTotal_ += chunk.data.size();
    if (received_[index] == offer_.items[index].size) finishItem(index);
}

bool FileReceiver::isComplete() const {
    for (const auto& saved : savedURLs_) {
        if (!saved) return false;
    }
    return true;
}

// Deletes only partial files. Finished items have left partNames_, so their saved files stay.
void FileReceiver::discard() {
    try {
        closeOpenFile();
    } catch (const std::system_error&) {
        // The file is deleted next, so what its close reports no longer matters.
    }
    for (const auto& [index, name] : partNames_) folder_->remove(name);
    partNames_.clear();
}

std::uint64_t FileReceiver::receivedBytes() const { return receivedTotal_; }

// Only looks and reserves nothing, so the name may be taken before it is used. symlink_status
// makes a dangling link count as taken.
std::filesystem::path FileReceiver::unusedURL(std::string_view name, const std::filesystem::path& folder) {
    const auto candidate = [&](std::uint64_t number) { return folder / SaveFolder::candidateName(name, number); };
    return candidate(unusedNumber([&](std::uint64_t number) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(candidate(number), error));
    }));
}

// Transfer 7, item 0 gives ".amberglade-7-0.part". isPartialName compares against this exact form,
// so the two must change together.
std::string FileReceiver::partialName(std::uint32_t transferID, std::size_t index) {
    return ".amberglade-" + std::to_string(transferID) + "-" + std::to_string(index) + ".part";
}

FileHandle& FileReceiver::partialFile(std::size_t index) {
    if (openFile_ && openIndex_ == index) return *openFile_;
    closeOpenFile();
    // A started item must be reopened, since createFile would delete what it already holds. The
    // name is recorded only once its file exists.
    if (const auto started = partNames_.find(index); started != partNames_.end()) {
        openFile_ = std::make_unique<FileHandle>(folder_->reopenFile(started->second, received_[index]));
    } else {
        const std::string name = partialName(offer_.transferID, index);
        openFile_ = std::make_unique<FileHandle>(folder_->createFile(name));
        partNames_[index] = name;
    }
    openIndex_ = index;
    return *openFile_;
}

void FileReceiver::closeOpenFile() {
    // Dropped before closing: the close releases the descriptor even when it reports a failure.
    const std::unique_ptr<FileHandle> file = std::move(openFile_);
    if (file) file->close();
}

void FileReceiver::finishItem(std::size_t index) {
    // A failed close leaves the item receiving, so a discard still deletes its partial file.
    if (openFile_ && openIndex_ == index) closeOpenFile();
    const auto part = partNames_.extract(index);
    if (part.empty()) return;
    // No handle is left to discard a file that failed to move by, so it would stay behind for good.
    OnFailure removePart([&] { folder_->remove(part.mapped()); });
    const std::string savedName =
        folder_->moveToUnusedName(part.mapped(), FileOffer::safeName(offer_.items[index].name));
    // Set last, so an item whose move failed never counts as saved.
    savedURLs_[index] = folder_->path() / savedName;
}

}  // namespace amberglade::transport

#include "amberglade/transport/FileReceiver.h"

#include "files/FileHandle.h"
#include "files/SaveFolder.h"

#include <system_error>

namespace amberglade {

const char* FileReceiver::ReceiveError::what() const noexcept {
    switch (kind) {
        case Kind::unexpectedChunk:
            return "A file chunk arrived that the transfer did not expect";
    }
    return "File receiving failed";
}

FileReceiver::FileReceiver(FileOffer offer, std::filesystem::path folder)
    : offer_(std::move(offer)),
      folder_(std::make_unique<SaveFolder>(std::move(folder))),
      received_(offer_.items.size(), 0),
      savedURLs_(offer_.items.size()) {
    for (std::size_t index = 0; index < offer_.items.size(); ++index) {
        if (offer_.items[index].size != 0) continue;
        openPartialFile(index);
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
    if (savedURLs_[index] || chunk.offset != received_[index]) throw unexpected();
    if (chunk.data.size() > offer_.items[index].size - received_[index]) throw unexpected();

    if (!handles_.contains(index)) openPartialFile(index);
    handles_.at(index)->write(chunk.data);
    received_[index] += chunk.data.size();
    if (received_[index] == offer_.items[index].size) finishItem(index);
}

bool FileReceiver::isComplete() const {
    for (const auto& saved : savedURLs_) {
        if (!saved) return false;
    }
    return true;
}

void FileReceiver::discard() {
    for (auto& [index, handle] : handles_) {
        try {
            handle->close();
        } catch (const std::system_error&) {
            // The file is deleted next, so what its close reports no longer matters.
        }
        if (const auto part = partNames_.find(index); part != partNames_.end()) folder_->remove(part->second);
    }
    handles_.clear();
}

std::uint64_t FileReceiver::receivedBytes() const {
    std::uint64_t total = 0;
    for (const auto count : received_) total += count;
    return total;
}

std::filesystem::path FileReceiver::unusedURL(std::string_view name, const std::filesystem::path& folder) {
    for (std::uint64_t number = 1;; ++number) {
        auto candidate = folder / SaveFolder::candidateName(name, number);
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) return candidate;
    }
}

std::string FileReceiver::partialName(std::uint32_t transferID, std::size_t index) {
    return ".amberglade-" + std::to_string(transferID) + "-" + std::to_string(index) + ".part";
}

void FileReceiver::openPartialFile(std::size_t index) {
    const std::string name = partialName(offer_.transferID, index);
    auto handle = std::make_unique<FileHandle>(folder_->createFile(name));
    partNames_[index] = name;
    handles_[index] = std::move(handle);
}

void FileReceiver::finishItem(std::size_t index) {
    if (const auto open = handles_.find(index); open != handles_.end()) {
        // A failed close leaves the item receiving, so a discard still deletes its partial file.
        open->second->close();
        handles_.erase(open);
    }
    const auto part = partNames_.extract(index);
    if (part.empty()) return;
    std::string savedName;
    try {
        savedName = folder_->moveToUnusedName(part.mapped(), FileOffer::safeName(offer_.items[index].name));
    } catch (...) {
        // No handle is left to discard it by, so it would stay behind for good.
        folder_->remove(part.mapped());
        throw;
    }
    savedURLs_[index] = folder_->path() / savedName;
}

}  // namespace amberglade

#include "FakeClipboard.h"

namespace amberglade::testing {
namespace {

constexpr const char* plainTextType = "text/plain;charset=utf-8";
constexpr const char* uriListType = "text/uri-list";

std::string uriList(const std::vector<std::filesystem::path>& files) {
    std::string uris;
    for (const auto& file : files) uris += "file://" + file.string() + "\r\n";
    return uris;
}

}  // namespace

void FakeClipboard::copy(Formats newFormats) {
    formats = std::move(newFormats);
    ++changes;
}

void FakeClipboard::copyText(const std::string& text) { copy({{plainTextType, text}}); }

void FakeClipboard::copyFiles(const std::vector<std::filesystem::path>& files) {
    copy({{uriListType, uriList(files)}});
}

void FakeClipboard::writeText(const ClipboardContent& content) {
    writtenTexts.push_back(content);
    copyText(content.text);
}

void FakeClipboard::writeFiles(const std::vector<std::filesystem::path>& files) {
    writtenFiles.push_back(files);
    copyFiles(files);
}

void FakeClipboard::read(Choice choose, Done done) {
    ++reads;
    if (holdsReads) {
        heldReads.emplace_back(std::move(choose), std::move(done));
        return;
    }
    answer(choose, done);
}

void FakeClipboard::answer(const Choice& choose, const Done& done) const {
    desktop::ClipboardCopy copy;
    for (const auto& [type, bytes] : formats) copy.offered.push_back(type);
    if (!copy.offered.empty()) copy.outcome = desktop::ClipboardCopy::Outcome::copied;
    for (const Wanted& wanted : choose(copy.offered)) {
        for (const auto& [type, bytes] : formats) {
            if (type != wanted.format) continue;
            if (bytes.size() > wanted.mostBytes) {
                copy.tooLarge.push_back(type);
            } else {
                copy.formats.emplace(type, bytes);
            }
        }
    }
    done(std::move(copy));
}

void FakeClipboard::answerHeldReads() {
    for (const auto& [choose, done] : std::exchange(heldReads, {})) answer(choose, done);
}

void FakeClipboard::endHeldReads(desktop::ClipboardCopy::Outcome outcome) {
    for (const auto& [choose, done] : std::exchange(heldReads, {})) {
        desktop::ClipboardCopy copy;
        copy.outcome = outcome;
        done(std::move(copy));
    }
}

}  // namespace amberglade::testing

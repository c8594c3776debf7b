#pragma once

#include "amberglade/core/FileDescriptor.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace amberglade {

// A board of items that every process of this user reaches by the board's name, so that two
// programs with no connection between them can leave each other messages. Each board is one JSON
// file, {"changeCount": n, "items": [{type: value, ...}, ...]}, in the folder "boards" of the
// runtime folder where this user's programs meet (RuntimeFolder.h). A missing file is an empty board
// at change count 0.
//
// Every change (clear or write) happens under an exclusive lock on the board's lock file and
// raises the change count by one; the new content goes to a temporary file that is synced and then
// renamed over the board, so a reader sees either the old or the new board, never a mix.
//
// Any process of this user may write the file, so every read is bounded (at most 1 MiB) and
// checked: the folders and the file must belong to this user, the folders be closed to others, and no
// symlink is followed. Calls may come from any thread; each reads the file afresh. Every wait
// (for the lock) is bounded; a lock held too long fails the call with BoardError. Move-only: a
// handle keeps its boards folder open.
class NamedBoard {
public:
    // The folders are missing or unsafe, the board file is unsafe or not a board, the lock stayed
    // taken, or the file system refused a step.
    struct BoardError : std::exception {
        explicit BoardError(std::string text) : description(std::move(text)) {}
        const char* what() const noexcept override { return description.c_str(); }
        std::string description;
    };

    // type -> value of one item.
    using Item = std::map<std::string, std::string>;

    // The board of that name in the folder where this user's programs meet: "amberglade" in
    // $XDG_RUNTIME_DIR, or in the temporary folder without one (openRuntimeFolder). Creates the
    // folders (0700) when missing. Throws BoardError when the runtime folder or one of ours is not
    // this user's, is open to others or is a symlink, or when the name is not a plain file name.
    explicit NamedBoard(std::string name);
    // The same under the given runtime folder (absolute) instead of $XDG_RUNTIME_DIR.
    NamedBoard(std::string name, const std::filesystem::path& runtimeFolder);

    // Throws BoardError when the file is unsafe or not a board.
    std::int64_t changeCount() const;
    std::vector<Item> items() const;
    // The types of all items, in order, each once.
    std::vector<std::string> types() const;
    // The value of the first item that has that type.
    std::optional<std::string> string(const std::string& type) const;

    // Removes every item; the change count goes up by one. Throws BoardError.
    void clear();
    // Appends the items after those already on the board; the change count goes up by one.
    // Throws BoardError.
    void write(const std::vector<Item>& items);

private:
    std::string name_;
    // The boards folder, held open so that the checks made at creation keep holding for it.
    FileDescriptor folder_;
};

}  // namespace amberglade

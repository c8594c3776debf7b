#pragma once

#include "amberglade/core/FileDescriptor.h"
#include "files/FileHandle.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace amberglade::transport {

// The folder received files are saved in, held open so every name a peer influences is resolved
// inside it alone: nothing is created through a symbolic link, and no existing file is replaced.
class SaveFolder {
public:
    // Creates the folder with the folders above it when missing, then opens it.
    explicit SaveFolder(std::filesystem::path folder);

    const std::filesystem::path& path() const { return path_; }

    // A new empty file `name` (a name of our own, never a peer's). A stale file of that name, left by
    // an earlier run, is removed first; whatever appears there in between makes the creation fail.
    FileHandle createFile(const std::string& name);
    // The file `name` of ours again, to append to; `size` is the length we wrote to it so far.
    FileHandle reopenFile(const std::string& name, std::uint64_t size);
    // Gives the file `from` an unused name among `name`, "stem 2.ext", "stem 3.ext", ... (the next
    // after the run of numbers in use, see unusedNumber), atomically: a name taken meanwhile is
    // skipped, never replaced. Answers the name it got.
    std::string moveToUnusedName(const std::string& from, const std::string& name);
    // Removes a file of ours, if it is there.
    void remove(const std::string& name) noexcept;

    // The `number`th candidate for `name`: the name itself for 1, then the stem, a space, the number
    // and the extension ("report.pdf" gives "report 2.pdf"; "notes" gives "notes 2").
    static std::string candidateName(std::string_view name, std::uint64_t number);

private:
    bool exists(const std::string& name) const;
    bool renameWithoutReplacing(const std::string& from, const std::string& to);

    std::filesystem::path path_;
    FileDescriptor descriptor_;
};

}  // namespace amberglade::transport

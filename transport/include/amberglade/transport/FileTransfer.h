#pragma once

#include "amberglade/protocol/Message.h"
#include "amberglade/transport/FileReceiver.h"
#include "amberglade/transport/FileSender.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace amberglade::transport {

// An offer of local files, one item per path in the same order: the file's name and size.
// Only regular files (symbolic links to them included) are offered; anything else, a folder
// first of all, throws std::filesystem::filesystem_error, as does a file whose attributes cannot
// be read.
FileOffer fileOffer(std::uint32_t transferID, const std::vector<std::filesystem::path>& files);

// The bytes free for an unprivileged user on the volume that holds `folder`; 0 when it cannot be
// told.
std::uint64_t freeSpace(const std::filesystem::path& folder);

}  // namespace amberglade::transport

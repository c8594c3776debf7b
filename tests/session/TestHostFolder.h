#pragma once

#include <filesystem>
#include <string_view>

// Where the test host keeps its identity and paired devices inside its folder, so that a test may
// prepare a folder before the host starts.
namespace amberglade::testing::TestHostFolder {

inline constexpr std::string_view keychainService = "com.brel.amberglade.host";
inline constexpr std::string_view commonName = "Amberglade Host";

inline std::filesystem::path keychain(const std::filesystem::path& folder) { return folder / "keychain"; }

}  // namespace amberglade::testing::TestHostFolder

#pragma once

#include "amberglade/core/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace amberglade::identity {

// Which keychain an item lives in: two separate stores. Both are files readable only by the user,
// so they differ only in where they are kept.
enum class KeychainKind { dataProtection, login };

// A keychain of generic-password items: one file per item at <root>/<service>/<account>, in
// folders of mode 0700 and files of mode 0600 owned by the user. Items are replaced atomically,
// so a reader sees either the old or the new data, never a part. Only a missing item reads as
// absent; every other problem (wrong owner or mode, a link or folder in the item's place, an I/O
// error) is thrown, never taken for an empty item.
class Keychain {
public:
    struct KeychainError : std::exception {
        enum class Kind {
            fileSystem,  // a file operation failed; `status` is its errno
            unsafeItem,  // the item or its folder is not a private regular file or folder of the user
            badName,     // a service or account that cannot name a file
        };
        KeychainError(Kind kind, std::int32_t status, std::string description);
        const char* what() const noexcept override { return description.c_str(); }

        Kind kind;
        std::int32_t status;  // an errno value: the failure's own, EPERM for unsafe items, EINVAL for bad names
        std::string description;
    };

    // The file operations of reading and writing an item, in the order they happen. Tests run as
    // root, where modes cannot make an operation fail, so they fail chosen steps through a hook.
    enum class Step {
        openFolder,
        openItem,
        readItem,
        createFolder,
        createTemporary,
        writeTemporary,
        syncTemporary,
        replaceItem,
        syncFolder,
    };
    // Gives the errno to fail a step with, or 0 to let it run.
    using FaultHook = std::function<int(Step)>;

    // The largest item data the keychain keeps. Items are small (a key, a list of paired
    // devices): anything larger is refused with EFBIG, on writing as on reading, so whatever was
    // written can always be read back.
    static constexpr std::size_t mostItemBytes = 1 << 20;

    // The user's keychain of that kind, under $AMBERGLADE_KEYCHAIN_DIR when it is set, otherwise
    // under $XDG_DATA_HOME/amberglade/keychain (~/.local/share by default). With no home folder to
    // be found, every operation fails.
    explicit Keychain(KeychainKind kind);
    // A keychain kept at `root`, created with mode 0700 on the first write.
    explicit Keychain(std::filesystem::path root, FaultHook faults = {});

    // Empty when the user has no home folder.
    static std::filesystem::path defaultRoot(KeychainKind kind);
    const std::filesystem::path& root() const { return root_; }

    // The item's data, or nothing when there is no such item. Secret data: wipe it after use.
    std::optional<Bytes> read(std::string_view service, std::string_view account) const;
    // Creates the item; an existing item is left alone and the call fails with EEXIST. Data
    // larger than `mostItemBytes` fails with EFBIG and changes nothing.
    void add(std::string_view service, std::string_view account, ByteView data) const;
    // Creates the item or replaces its data. Data larger than `mostItemBytes` fails with EFBIG and
    // leaves the old data in place.
    void write(std::string_view service, std::string_view account, ByteView data) const;

private:
    void store(std::string_view service, std::string_view account, ByteView data, bool replace) const;

    std::filesystem::path root_;
    FaultHook faults_;
};

}  // namespace amberglade::identity

/*
 * Keeps secrets as files, one folder per service and one file per account below a root folder.
 * Reading opens the root, the service folder and the item in turn, each relative to the descriptor
 * before it, and checks that folder and item belong to this user alone. Storing writes a temporary
 * file in the service folder, flushes it and renames it into place, so a reader sees the old item,
 * the new one or none, but not half of one. Most system calls go through attempt, where a fault
 * hook can make a chosen step fail.
 */
#include "amberglade/identity/Keychain.h"

#include "amberglade/core/FileDescriptor.h"
#include "amberglade/core/OnFailure.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace amberglade::identity {
namespace {

using Step = Keychain::Step;
using KeychainError = Keychain::KeychainError;

constexpr mode_t privateFolderMode = 0700;
constexpr mode_t privateFileMode = 0600;

// Takes the error as an argument because errno may change while the message is built; callers must
// pass it before making another call that can set it.
[[noreturn]] void failSystem(int error, std::string_view action) {
    throw KeychainError(KeychainError::Kind::fileSystem, error,
                        fmt::format("Keychain could not {}: {}", action, std::strerror(error)));
}

[[noreturn]] void failUnsafe(std::string_view what) {
    throw KeychainError(KeychainError::Kind::unsafeItem, EPERM,
                        fmt::format("Keychain {} is not private to this user", what));
}

// A name becomes one path component: no separators, nothing hidden (temporary files and the
// login keychain's folder start with a dot), and short enough for the file system.
void checkName(std::string_view name, std::string_view what) {
    // The ban on a leading dot also rules out "." and "..", which would lead out of the intended
    // folder. A NUL is refused because c_str() would end the name there, so two different names
    // could reach the same file.
    const bool fits = !name.empty() && name.size() <= 200 && name.front() != '.' &&
                      name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
    if (!fits) {
        throw KeychainError(KeychainError::Kind::badName, EINVAL,
                            fmt::format("Keychain {} name cannot name a file", what));
    }
}

void checkPrivate(const struct stat& status, mode_t type, std::string_view what) {
    // Needs the expected file type, the effective user as owner, and no group or other bits: mode
    // 0600 passes, while 0640 leaves 040 after the mask and is refused.
    if ((status.st_mode & S_IFMT) != type || status.st_uid != geteuid() || (status.st_mode & 077) != 0)
        failUnsafe(what);
}

// Runs one file operation unless the fault hook fails it, in which case it fails as the system
// call would: -1 with errno set.
template <class Call>
auto attempt(const Keychain::FaultHook& faults, Step step, Call call) -> decltype(call()) {
    // The hook is asked once, before the first call; zero lets the operation run, and any other
    // value becomes errno. An EINTR from the hook is therefore reported, while one from the system
    // call is retried.
    if (faults) {
        if (const int error = faults(step)) {
            errno = error;
            return -1;
        }
    }
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Reads the errno left by the open, so it must come before any other call that could change it.
void checkOpen(const FileDescriptor& fd, std::string_view action) {
    if (!fd) failSystem(errno, action);
}

void createFolders(const std::filesystem::path& root) {
    if (root.empty()) failSystem(ENOENT, "find a home folder");
    std::filesystem::path folder;
    // Creates each prefix in turn, as mkdir makes one level only: for /home/u/keys it tries /,
    // /home, /home/u and /home/u/keys. Folders that exist are left as they are. A plain file in
    // the way also gives EEXIST, and shows up when the root is opened as a directory.
    for (const auto& component : root) {
        folder /= component;
        if (::mkdir(folder.c_str(), privateFolderMode) != 0 && errno != EEXIST) failSystem(errno, "create its folder");
    }
}

std::string temporaryName() {
    std::array<unsigned char, 8> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        failSystem(errno, "name a temporary file");
    // The leading dot keeps these names apart from items, because checkName refuses it in an
    // account name. Eight random bytes add 16 hex digits.
    std::string name = ".pending-";
    for (unsigned char byte : random) name += fmt::format("{:02x}", byte);
    return name;
}

Bytes readAll(const Keychain::FaultHook& faults, int fd, off_t expectedSize) {
    // Sized up front so the secret is never copied by a growing buffer.
    Bytes data(static_cast<std::size_t>(expectedSize) + 1);
    std::size_t filled = 0;
    for (;;) {
        // The spare byte tells the end of the file from growth. A 32-byte item gets 33 bytes of
        // room, so a read of 32 is followed by one that returns 0; a full buffer means the file
        // grew after its size was taken.
        if (filled == data.size()) {
            wipe(data);
            failSystem(EFBIG, "read an item that kept growing");
        }
        const ssize_t count =
            attempt(faults, Step::readItem, [&] { return ::read(fd, data.data() + filled, data.size() - filled); });
        if (count < 0) {
            // Saved first, since wiping could change errno.
            const int error = errno;
            wipe(data);
            failSystem(error, "read an item");
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    // Must come before the resize, which puts these bytes beyond the reach of a later wipe of the
    // vector.
    explicit_bzero(data.data() + filled, data.size() - filled);
    data.resize(filled);
    return data;
}

}  // namespace

Keychain::KeychainError::KeychainError(Kind failure, std::int32_t libraryStatus, std::string text)
    : kind(failure), status(libraryStatus), description(std::move(text)) {}

// An empty result means that nothing is stored: the root, service folder or item does not exist.
// Every other failure throws, so a caller does not take an unreadable item for a missing one and
// create a new secret.
std::optional<Bytes> Keychain::read(std::string_view service, std::string_view account) const {
    checkName(service, "service");
    checkName(account, "account");
    if (root_.empty()) failSystem(ENOENT, "find a home folder");

    FileDescriptor root(
        attempt(faults_, Step::openFolder, [&] { return ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!root && errno == ENOENT) return std::nullopt;
    checkOpen(root, "open its folder");

    const std::string serviceName(service);
    FileDescriptor folder(attempt(faults_, Step::openFolder, [&] {
        // O_NOFOLLOW makes the open fail if the service folder is a symbolic link.
        return ::openat(root.get(), serviceName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!folder && errno == ENOENT) return std::nullopt;
    checkOpen(folder, "open a service folder");
    struct stat status {};
    // Checks the opened descriptor, not the path, so what is checked is what gets used even if the
    // name is pointed elsewhere meanwhile.
    if (::fstat(folder.get(), &status) != 0) failSystem(errno, "inspect a service folder");
    checkPrivate(status, S_IFDIR, "service folder");

    // Non-blocking, so a FIFO put in the item's place cannot hang the open.
    const std::string accountName(account);
    FileDescriptor item(attempt(faults_, Step::openItem, [&] {
        return ::openat(folder.get(), accountName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!item && errno == ENOENT) return std::nullopt;
    checkOpen(item, "open an item");
    if (::fstat(item.get(), &status) != 0) failSystem(errno, "inspect an item");
    checkPrivate(status, S_IFREG, "item");
    if (status.st_size > static_cast<off_t>(mostItemBytes)) failSystem(EFBIG, "read an item that large");
    return readAll(faults_, item.get(), status.st_size);
}

// Fails with EEXIST when the item is already there, and leaves that item untouched.
void Keychain::add(std::string_view service, std::string_view account, ByteView data) const {
    store(service, account, data, false);
}

void Keychain::write(std::string_view service, std::string_view account, ByteView data) const {
    store(service, account, data, true);
}

// Shared by add and write, which differ only in whether the final rename may replace an item.
void Keychain::store(std::string_view service, std::string_view account, ByteView data, bool replace) const {
    checkName(service, "service");
    checkName(account, "account");
    // Refused before anything is touched: an item too large to read back would lock its owner out.
    if (data.size() > mostItemBytes) failSystem(EFBIG, "store an item that large");
    createFolders(root_);

    FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    checkOpen(root, "open its folder");
    const std::string serviceName(service);
    // The folder may already exist, perhaps made by someone else, so it is opened and checked
    // below whether or not this call created it.
    if (attempt(faults_, Step::createFolder,
                [&] { return ::mkdirat(root.get(), serviceName.c_str(), privateFolderMode); }) != 0 &&
        errno != EEXIST)
        failSystem(errno, "create a service folder");
    FileDescriptor folder(attempt(faults_, Step::openFolder, [&] {
        return ::openat(root.get(), serviceName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    checkOpen(folder, "open a service folder");
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) failSystem(errno, "inspect a service folder");
    checkPrivate(status, S_IFDIR, "service folder");

    std::string temporary;
    FileDescriptor file;
    // O_EXCL makes a name that is already taken fail with EEXIST, and only that leads to another
    // name, four tries in all. Other errors stop at once and are reported by checkOpen.
    for (int tries = 0; !file && tries < 4; ++tries) {
        temporary = temporaryName();
        file = FileDescriptor(attempt(faults_, Step::createTemporary, [&] {
            return ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            privateFileMode);
        }));
        if (!file && errno != EEXIST) break;
    }
    checkOpen(file, "create a temporary file");

    {
        // From here on a failure must not leave the temporary file behind.
        OnFailure removeTemporary([&] { ::unlinkat(folder.get(), temporary.c_str(), 0); });
        std::size_t written = 0;
        // write may accept only part of the data, so the loop carries on from where it stopped.
        // Empty data skips the loop and stores an empty item.
        while (written < data.size()) {
            const ssize_t count = attempt(faults_, Step::writeTemporary, [&] {
                return ::write(file.get(), data.data() + written, data.size() - written);
            });
            if (count < 0) failSystem(errno, "write an item");
            written += static_cast<std::size_t>(count);
        }
        // The content must reach the disk before the rename; otherwise a crash could leave the
        // item's name on a file with missing data.
        if (attempt(faults_, Step::syncTemporary, [&] { return ::fsync(file.get()); }) != 0)
            failSystem(errno, "flush an item to disk");
        // Closing can still report a write error, so it is checked while the item's old content is
        // in place.
        if (file.close() != 0) failSystem(errno, "write an item");
        const std::string accountName(account);
        // RENAME_NOREPLACE makes the existence check and the rename one step, so of two
        // simultaneous adds only one succeeds.
        if (attempt(faults_, Step::replaceItem, [&] {
                return ::renameat2(folder.get(), temporary.c_str(), folder.get(), accountName.c_str(),
                                   replace ? 0 : RENAME_NOREPLACE);
            }) != 0)
            failSystem(errno, replace ? "replace an item" : "add an item");
    }
    // The rename is durable only once the folder itself is on disk.
    if (attempt(faults_, Step::syncFolder, [&] { return ::fsync(folder.get()); }) != 0)
        failSystem(errno, "flush a service folder to disk");
}

}  // namespace amberglade::identity

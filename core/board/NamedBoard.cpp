#include "amberglade/core/NamedBoard.h"

#include "amberglade/core/PrivateFolder.h"
#include "amberglade/core/RuntimeFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace amberglade {
namespace {

// A peer that fills a board with more than this is not one of ours; reading stops there.
constexpr off_t maxBoardSize = 1 << 20;
// A writer holds the lock only for one small write; no writer done for this long means a stuck peer.
constexpr auto lockWaitLimit = std::chrono::seconds(10);
// However busy the board, a writer that keeps others finishing holds no waiter longer than this.
constexpr auto lockWaitMost = std::chrono::seconds(30);
// A waiter is woken by each writer's close of the lock; this only catches a release after its close.
constexpr auto lateReleaseRecheck = std::chrono::milliseconds(200);

struct Board {
    std::int64_t changeCount = 0;
    std::vector<NamedBoard::Item> items;
};

[[noreturn]] void fail(const std::string& what) { throw NamedBoard::BoardError(what); }

[[noreturn]] void failWithErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// `openOurs` opens the runtime folder of ours that the boards folder is in.
template <class OpenOurs>
FileDescriptor openBoardsFolder(const OpenOurs& openOurs) {
    try {
        const RuntimeFolder ours = openOurs();
        return openPrivateFolder(ours.fd.get(), "boards", ours.path / "boards");
    } catch (const PrivateFolderError& error) {
        fail(error.description);
    }
}

void requireFileName(const std::string& name) {
    // A leading dot would reach the lock and temporary files that sit beside the boards.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        fail("\"" + name + "\" is not a board name");
    }
}

std::string boardFile(const std::string& name) { return name + ".json"; }
std::string lockFile(const std::string& name) { return "." + name + ".lock"; }
std::string pendingFile(const std::string& name) { return "." + name + ".new"; }

Board parseBoard(const std::string& text, const std::string& name) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    const auto notABoard = [&] { fail("The board " + name + " holds something that is not a board"); };
    if (!json.is_object()) notABoard();
    const auto count = json.find("changeCount");
    const auto items = json.find("items");
    if (count == json.end() || !count->is_number_integer() || items == json.end() || !items->is_array()) notABoard();
    Board board;
    board.changeCount = count->get<std::int64_t>();
    if (board.changeCount < 0) notABoard();
    for (const auto& entry : *items) {
        if (!entry.is_object()) notABoard();
        NamedBoard::Item item;
        for (const auto& [type, value] : entry.items()) {
            if (!value.is_string()) notABoard();
            item.emplace(type, value.get<std::string>());
        }
        board.items.push_back(std::move(item));
    }
    return board;
}

Board readBoard(int folder, const std::string& name) {
    // Non-blocking, so that a FIFO planted under the board's name cannot hold the reader.
    const int fd = openat(folder, boardFile(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP) fail("The board " + name + " is a symlink");
        failWithErrno("Couldn't open the board " + name);
    }
    const FileDescriptor file(fd);
    struct stat status {};
    if (fstat(file.get(), &status) != 0) failWithErrno("Couldn't check the board " + name);
    if (!S_ISREG(status.st_mode)) fail("The board " + name + " is not a regular file");
    if (status.st_uid != geteuid()) fail("The board " + name + " belongs to another user");
    if (status.st_size > maxBoardSize) fail("The board " + name + " is too large");
    std::string text(static_cast<std::size_t>(maxBoardSize) + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = read(file.get(), text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failWithErrno("Couldn't read the board " + name);
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    // The file may have grown after the size check.
    if (length > static_cast<std::size_t>(maxBoardSize)) fail("The board " + name + " is too large");
    text.resize(length);
    return parseBoard(text, name);
}

// Held for one write. Unlocking before the close makes the close, which wakes the writers waiting,
// come after the release.
class HeldLock {
public:
    explicit HeldLock(FileDescriptor file) : file_(std::move(file)) {}
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { flock(file_.get(), LOCK_UN); }

private:
    FileDescriptor file_;
};

// Inotify on the lock file: every writer's close of it (a peer that died included) is a read
// event here, so a waiter tries again the moment a writer is done instead of sleeping past it.
FileDescriptor watchClosesOf(int folder, const std::string& file, const std::string& name) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) failWithErrno("Couldn't wait for the lock of the board " + name);
    FileDescriptor watch(fd);
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + file;
    if (inotify_add_watch(watch.get(), path.c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW) < 0) {
        failWithErrno("Couldn't wait for the lock of the board " + name);
    }
    return watch;
}

void lockBoard(int folder, const std::string& name, const FileDescriptor& lock) {
    // Watched before the first try, so that a release between the try and the wait still wakes it.
    const FileDescriptor watch = watchClosesOf(folder, lockFile(name), name);
    const auto latest = std::chrono::steady_clock::now() + lockWaitMost;
    auto deadline = std::chrono::steady_clock::now() + lockWaitLimit;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) failWithErrno("Couldn't lock the board " + name);
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero()) fail("The board " + name + " stayed locked by another writer");
        // A peer's death closes its descriptor before the kernel drops its lock, so that one
        // release may come after its event: it is looked at again after a while.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(left, lateReleaseRecheck));
        pollfd ready{watch.get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
            failWithErrno("Couldn't wait for the lock of the board " + name);
        }
        // Another writer is done: the lock is not stuck, only busy, however long the queue of
        // writers before this one (the lock is not fair, and a busy disk makes each write slow).
        std::array<char, 4096> events{};
        bool writerDone = false;
        while (read(watch.get(), events.data(), events.size()) > 0) writerDone = true;
        if (writerDone) deadline = std::min(latest, std::chrono::steady_clock::now() + lockWaitLimit);
    }
}

HeldLock lockBoard(int folder, const std::string& name) {
    const int fd = openat(folder, lockFile(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) failWithErrno("Couldn't open the lock of the board " + name);
    FileDescriptor file(fd);
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        fail("The lock of the board " + name + " is not a file of this user");
    }
    lockBoard(folder, name, file);
    return HeldLock(std::move(file));  // its end releases the lock
}

void writeAll(int fd, const std::string& text, const std::string& name) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t done = ::write(fd, text.data() + written, text.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) failWithErrno("Couldn't write the board " + name);
        written += static_cast<std::size_t>(done);
    }
}

void replaceBoard(int folder, const std::string& name, const Board& board) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : board.items) items.push_back(item);
    const std::string text = nlohmann::json{{"changeCount", board.changeCount}, {"items", items}}.dump();

    const std::string pending = pendingFile(name);
    // Left over from a writer that died before its rename; the lock we hold makes it stale.
    unlinkat(folder, pending.c_str(), 0);
    const int fd = openat(folder, pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) failWithErrno("Couldn't create the new board " + name);
    FileDescriptor file(fd);
    writeAll(file.get(), text, name);
    if (fsync(file.get()) != 0 || file.close() != 0) {
        unlinkat(folder, pending.c_str(), 0);
        failWithErrno("Couldn't save the board " + name);
    }
    if (renameat(folder, pending.c_str(), folder, boardFile(name).c_str()) != 0) {
        unlinkat(folder, pending.c_str(), 0);
        failWithErrno("Couldn't replace the board " + name);
    }
}

}  // namespace

NamedBoard::NamedBoard(std::string name) : name_(std::move(name)) {
    requireFileName(name_);
    folder_ = openBoardsFolder([] { return openRuntimeFolder(); });
}

NamedBoard::NamedBoard(std::string name, const std::filesystem::path& runtimeFolder) : name_(std::move(name)) {
    requireFileName(name_);
    folder_ = openBoardsFolder([&] { return openRuntimeFolder(runtimeFolder); });
}

std::int64_t NamedBoard::changeCount() const { return readBoard(folder_.get(), name_).changeCount; }

std::vector<NamedBoard::Item> NamedBoard::items() const { return readBoard(folder_.get(), name_).items; }

std::vector<std::string> NamedBoard::types() const {
    std::vector<std::string> types;
    for (const auto& item : items()) {
        for (const auto& [type, value] : item) {
            if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
        }
    }
    return types;
}

std::optional<std::string> NamedBoard::string(const std::string& type) const {
    for (const auto& item : items()) {
        if (const auto found = item.find(type); found != item.end()) return found->second;
    }
    return std::nullopt;
}

void NamedBoard::clear() {
    const HeldLock lock = lockBoard(folder_.get(), name_);
    const Board current = readBoard(folder_.get(), name_);
    replaceBoard(folder_.get(), name_, Board{current.changeCount + 1, {}});
}

void NamedBoard::write(const std::vector<Item>& items) {
    const HeldLock lock = lockBoard(folder_.get(), name_);
    Board board = readBoard(folder_.get(), name_);
    board.changeCount += 1;
    board.items.insert(board.items.end(), items.begin(), items.end());
    replaceBoard(folder_.get(), name_, board);
}

}  // namespace amberglade

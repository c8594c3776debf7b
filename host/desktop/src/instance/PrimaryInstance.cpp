#include "amberglade/desktop/PrimaryInstance.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/PrivateFolder.h"
#include "amberglade/core/RuntimeFolder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace amberglade::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* lockName = "host.lock";
constexpr const char* socketName = "host.socket";
constexpr auto lockPollInterval = 50ms;
constexpr auto askTimeout = 2s;
constexpr auto askRetryInterval = 20ms;
constexpr int listenBacklog = 64;
constexpr int mostRequestsPerTurn = 256;

[[noreturn]] void fail(std::string_view action, int error) {
    throw InstanceError(fmt::format("Cannot {}: {}", action, std::strerror(error)));
}

FileDescriptor openLockFile(const RuntimeFolder& folder) {
    FileDescriptor lock(
        ::openat(folder.fd.get(), lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock) fail("open the host's lock file", errno);
    struct stat status {};
    if (::fstat(lock.get(), &status) != 0) fail("inspect the host's lock file", errno);
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
        throw InstanceError("The host's lock file is not a file of this user's");
    return lock;
}

// True once the lock is ours; false when another process still held it at the deadline.
bool acquire(const FileDescriptor& lock, Clock::time_point deadline) {
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) fail("lock the host's lock file", errno);
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(lockPollInterval, deadline - now));
    }
}

sockaddr_un socketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path))
        throw InstanceError(fmt::format("The runtime folder's path is too long for a socket: {}", path.string()));
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

FileDescriptor listenOn(const RuntimeFolder& folder, const std::filesystem::path& path) {
    const sockaddr_un address = socketAddress(path);
    // Holding the lock means any socket still here was left by a host that ended without cleaning up.
    if (::unlinkat(folder.fd.get(), socketName, 0) != 0 && errno != ENOENT) fail("remove an old host socket", errno);
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) fail("create the host's socket", errno);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        fail("bind the host's socket", errno);
    if (::listen(listener.get(), listenBacklog) != 0) fail("listen on the host's socket", errno);
    return listener;
}

// A connection is the whole request, so nothing is sent. The running host may not listen yet
// (it takes the lock first), or its backlog may be full: both are retried until the deadline.
void askToShow(const std::filesystem::path& path) {
    const sockaddr_un address = socketAddress(path);
    const auto deadline = Clock::now() + askTimeout;
    for (;;) {
        FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (connection &&
            ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            return;
        const int error = errno;
        const bool worthRetrying = error == EAGAIN || error == ENOENT || error == ECONNREFUSED || error == EINTR;
        if (!worthRetrying || Clock::now() + askRetryInterval > deadline) {
            Log::connection().error("Couldn't ask the running host to show itself: {}", std::strerror(error));
            return;
        }
        std::this_thread::sleep_for(askRetryInterval);
    }
}

}  // namespace

PrimaryInstance::PrimaryInstance(FileDescriptor lock, FileDescriptor listener, std::filesystem::path socket)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_(std::move(socket)) {}

PrimaryInstance::~PrimaryInstance() {
    // Removed while the lock is still held, so that it cannot be the next host's socket.
    ::unlink(socket_.c_str());
}

bool PrimaryInstance::takeReopenRequests() {
    bool asked = false;
    for (int taken = 0; taken < mostRequestsPerTurn;) {
        const int connection = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) {
            ::close(connection);
            asked = true;
            ++taken;
        } else if (errno != EINTR && errno != ECONNABORTED) {
            break;
        }
    }
    return asked;
}

std::unique_ptr<PrimaryInstance> claimPrimaryInstance(std::chrono::milliseconds waitForLock) {
    RuntimeFolder folder;
    try {
        folder = openRuntimeFolder();
    } catch (const PrivateFolderError& error) {
        throw InstanceError(error.description);
    }
    const auto socket = folder.path / socketName;
    FileDescriptor lock = openLockFile(folder);
    if (!acquire(lock, Clock::now() + waitForLock)) {
        askToShow(socket);
        return nullptr;
    }
    FileDescriptor listener = listenOn(folder, socket);
    return std::unique_ptr<PrimaryInstance>(new PrimaryInstance(std::move(lock), std::move(listener), socket));
}

}  // namespace amberglade::desktop

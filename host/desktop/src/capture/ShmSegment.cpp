/*
 * Makes anonymous memory, maps it here and has the X server attach the same memory through its
 * descriptor. The constructor undoes each finished step when a later one throws, and the
 * destructor detaches the server and unmaps.
 */
#include "capture/ShmSegment.h"

#include "amberglade/core/OnFailure.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace amberglade::desktop {

ShmSegment::ShmSegment(std::shared_ptr<X11Connection> connection, std::size_t size)
    : connection_(std::move(connection)), size_(size) {
    const int fd = ::memfd_create("amberglade-capture", MFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    {
        // Until xcb takes the descriptor over, a failure closes it here.
        OnFailure closeMemory([fd] { ::close(fd); });
        // A new memfd is empty; without a size, touching the mapping would raise SIGBUS.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            throw std::system_error(errno, std::generic_category(), "ftruncate");
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
        data_ = static_cast<std::uint8_t*>(mapped);
    }
    // The destructor does not run when the constructor throws, so this guard has to undo the
    // mapping.
    OnFailure unmap([this] { ::munmap(data_, size_); });
    id_ = xcb_generate_id(connection_->raw());
    // xcb sends the descriptor and closes it; the mapping keeps the memory.
    const auto cookie = xcb_shm_attach_fd_checked(connection_->raw(), id_, fd, 0);
    // Waits for the server's verdict, so a refusal throws here rather than showing up at the first
    // grab.
    connection_->check(cookie, "Sharing capture memory with the X server");
}

ShmSegment::~ShmSegment() {
    if (!connection_->hasFailed()) {
        xcb_shm_detach(connection_->raw(), id_);
        // Sends the detach now, since no other request may follow to carry it out of xcb's buffer.
        connection_->flush();
    }
    ::munmap(data_, size_);
}

void requireShmWithFileDescriptors(const X11Connection& connection) {
    connection.requireExtension(&xcb_shm_id, "MIT-SHM");
    const auto version = connection.wait(xcb_shm_query_version_reply, xcb_shm_query_version(connection.raw()));
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2)) {
        throw X11Error(X11Error::Kind::missingExtension, "The X server lacks MIT-SHM 1.2");
    }
}

}  // namespace amberglade::desktop

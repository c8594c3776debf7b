#pragma once

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "x11/X11Connection.h"

namespace amberglade::desktop {

// Memory that the X server and this process share (MIT-SHM 1.2, passed as a file descriptor), so
// a grabbed picture lands in our memory without passing through the socket.
class ShmSegment {
public:
    // Throws std::system_error when the memory cannot be made, `X11Error` when the server refuses it.
    ShmSegment(std::shared_ptr<X11Connection> connection, std::size_t size);
    ~ShmSegment();
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    xcb_shm_seg_t id() const { return id_; }
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    // Frames made from the segment may outlive the grabber, so the segment keeps the connection
    // it is attached to.
    std::shared_ptr<X11Connection> connection_;
    xcb_shm_seg_t id_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Throws `X11Error` (`missingExtension`) unless the server shares memory through file descriptors.
void requireShmWithFileDescriptors(const X11Connection& connection);

}  // namespace amberglade::desktop

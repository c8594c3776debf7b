#pragma once

#include <exception>
#include <utility>

namespace amberglade {

// Undoes a half-made thing when the scope is left by an exception, and only then: a descriptor opened,
// a temporary file written or a path agent made stays when the function succeeds and is closed or
// removed on the way out when a later step throws:
//
//     const int fd = ::socket(...);
//     OnFailure closeSocket([fd] { ::close(fd); });
//     if (::bind(fd, ...) != 0) throw SocketError("bind", errno);  // errno read before the close
//
// It tells failure by the count of exceptions in flight, so it serves in coroutines too: a frame
// destroyed while suspended, with no exception on its way, undoes nothing. `undo` runs on the thread
// that unwinds and must not throw. Neither copied nor moved: it belongs to its scope.
template <class Undo>
class OnFailure {
public:
    explicit OnFailure(Undo undo) : undo_(std::move(undo)), exceptionsAtStart_(std::uncaught_exceptions()) {}
    ~OnFailure() {
        if (std::uncaught_exceptions() > exceptionsAtStart_) undo_();
    }
    OnFailure(const OnFailure&) = delete;
    OnFailure& operator=(const OnFailure&) = delete;

private:
    Undo undo_;
    int exceptionsAtStart_;
};

}  // namespace amberglade
